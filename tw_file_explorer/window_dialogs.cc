/*
 * Turns dialogs drawn frame by frame into results that coroutines can await. A command pushes a
 * dialog onto the stack and suspends on its entry's timer; draw() shows the top entry, and when
 * that closes, finish() cancels the timer, which resumes the command to read the result from the
 * dialog it still holds. The stack has no lock, so pushing, drawing and finishing must not overlap
 * across threads.
 */
#include "tw_file_explorer/window_dialogs.h"

#include <imgui.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/source_share_dialog.h"

namespace tw_file_explorer {
namespace asio = boost::asio;

struct WindowDialogs::Entry {
  std::shared_ptr<DialogContent> content;
  // Serves as an event rather than a clock: its expiry is the maximum time point, so in practice a
  // cancel is what ends the wait.
  std::unique_ptr<asio::steady_timer> signal;
  std::string key;
  bool done = false;
  bool opened = false;
};

WindowDialogs::WindowDialogs(asio::any_io_executor executor, std::function<void()> redraw)
    : executor_(std::move(executor)), redraw_(std::move(redraw)) {}

std::shared_ptr<WindowDialogs::Entry> WindowDialogs::push(std::shared_ptr<DialogContent> content) {
  auto e = std::make_shared<Entry>();
  e->content = std::move(content);
  e->signal =
      std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  // ImGui takes the ID from `###` onwards, so the title in front may change between frames while
  // the popup stays the same one.
  e->key = "###dialog-" + std::to_string(++serial_);
  // ImGui keeps one modal per level: the one waiting behind opens again when it is on top.
  for (auto& older : stack_) older->opened = false;
  stack_.push_back(e);
  if (redraw_) redraw_();
  return e;
}

asio::awaitable<void> WindowDialogs::waitFor(std::shared_ptr<Entry> e) {
  // A cancel wakes just the waits already begun, so a finished entry must not be waited on.
  // as_tuple hands back the cancel's error as a value instead of throwing it into the command.
  if (!e->done) co_await e->signal->async_wait(asio::as_tuple(asio::use_awaitable));
}

// `e` must be a pointer held outside the stack, as in draw(), since the erase changes the stack's
// own elements. Removal goes by identity because a dialog pushed during drawFrame() would be on
// top by now.
void WindowDialogs::finish(const std::shared_ptr<Entry>& e) {
  e->done = true;
  e->signal->cancel();
  stack_.erase(std::remove(stack_.begin(), stack_.end(), e), stack_.end());
  if (redraw_) redraw_();
}

asio::awaitable<std::optional<jsonrecord::Raw>> WindowDialogs::decision(AskedQuestion question) {
  auto dialog = std::make_shared<TransferDecisionDialog>(std::move(question.question));
  co_await waitFor(push(dialog));
  co_return dialog->result();
}

asio::awaitable<bool> WindowDialogs::confirmTrash(TrashConfirmation confirmation) {
  auto dialog = std::make_shared<TrashDialog>(std::move(confirmation));
  co_await waitFor(push(dialog));
  co_return dialog->confirmed();
}

asio::awaitable<std::optional<fileapi::wormholeRequest>> WindowDialogs::wormholeStart(
    std::string side, std::string folder, bool send, size_t selected) {
  auto dialog =
      std::make_shared<WormholeStartDialog>(std::move(side), std::move(folder), send, selected);
  co_await waitFor(push(dialog));
  co_return dialog->result();
}

asio::awaitable<void> WindowDialogs::sourceShares(std::shared_ptr<HttpFileApi> api,
                                                  std::string path) {
  auto dialog = SourceShareDialog::create(executor_, std::move(api), std::move(path), redraw_);
  dialog->windowHeight = windowHeight;
  auto entry = push(dialog);
  dialog->start();
  co_await waitFor(entry);
}

asio::awaitable<std::optional<fileapi::MountArgs>> WindowDialogs::nativeMount(
    std::vector<fileapi::Share> shares, std::string name, WebDAVMountMode mode) {
  auto dialog = std::make_shared<NativeMountDialog>(std::move(shares), std::move(name), mode);
  co_await waitFor(push(dialog));
  co_return dialog->result();
}

DialogContent* WindowDialogs::top() const {
  // Borrowed from the stack: the pointer may dangle once finish() has removed the entry.
  return stack_.empty() ? nullptr : stack_.back()->content.get();
}

void WindowDialogs::show(std::shared_ptr<DialogContent> content) { push(std::move(content)); }

void WindowDialogs::draw() {
  if (stack_.empty()) return;
  auto e = stack_.back();
  const std::string key = e->content->title() + e->key;
  if (!e->opened) {
    ImGui::OpenPopup(key.c_str());
    e->opened = true;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The 0.5 pivot puts the window's middle on the display's: (640, 380) on a display of 1280 by
  // 760. ImGuiCond_Appearing lets the user move it afterwards.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(e->content->width(), 0));
  bool keep = true;
  const bool closable = e->content->closable();
  if (ImGui::BeginPopupModal(
          key.c_str(), closable ? &keep : nullptr,
          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    uilayer::log().addText(e->content->title());
    uilayer::RecordRect("dialog", ImGui::GetWindowPos(),
                        ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                               ImGui::GetWindowPos().y + ImGui::GetWindowHeight()));
    ImGui::PushTextWrapPos(ImGui::GetContentRegionAvail().x);
    bool closed = e->content->drawFrame();
    ImGui::PopTextWrapPos();
    if (!closed && e->content->closesOnClickBeside() && ImGui::IsMouseClicked(0) &&
        !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                                ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      e->content->dismissed();
      closed = true;
    }
    // CloseCurrentPopup acts on the popup being drawn, so it comes before EndPopup; finish() comes
    // after, so that redraw_ runs outside the popup.
    if (closed) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    if (closed) finish(e);
  } else if (!keep) {
    // Closed through the dialog's own close box: no result.
    e->content->dismissed();
    finish(e);
  } else {
    // The popup went away without the dialog ending, so the next frame opens it again; otherwise
    // its command would wait with nothing on screen.
    e->opened = false;
  }
}

}  // namespace tw_file_explorer
