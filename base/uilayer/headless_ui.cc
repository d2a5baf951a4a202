/*
 * Plays a user in front of an ImGui view: it sets the mouse and key state, then runs whole frames
 * so that ImGui notices each change. Actions find their target by id in the shared log that the
 * last frame filled, and aim at its centre. Each frame empties that log before drawing, so
 * positions must be read out before the next frame runs.
 */
#include "base/uilayer/headless_ui.h"

#include <stdexcept>

namespace uilayer {

HeadlessUi::HeadlessUi(std::function<void()> draw, ImVec2 display, const Setup& setup)
    : draw_(std::move(draw)), display_(display) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display_;
  // An identity map, set before `setup` runs, so that pressKey finds a key's slot in KeysDown.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  if (setup) setup(io);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the atlas, which NewFrame needs, so this has to follow `setup`
  // adding its fonts.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  io.MousePos = ImVec2(-1, -1);
}

HeadlessUi::~HeadlessUi() {
  // The shared set points at fonts of the atlas that goes with the context, so it is emptied
  // first.
  uilayer::fonts() = uilayer::Fonts{};
  ImGui::DestroyContext(context_);
}

void HeadlessUi::frame() {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display_;
  io.DeltaTime = 1.0f / 60.0f;
  uilayer::log().clear();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display_);
  ImGui::Begin("headless", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  if (draw_) draw_();
  ImGui::End();
  ImGui::Render();
  io.InputQueueCharacters.resize(0);
}

// The reference points into the log and holds only until the next frame.
const uilayer::Item& HeadlessUi::item(std::string_view id) const {
  const uilayer::Item* found = log().find(id);
  if (found == nullptr) throw std::runtime_error("no item " + std::string(id));
  return *found;
}

void HeadlessUi::moveTo(ImVec2 at) {
  ImGui::GetIO().MousePos = at;
  frame();
}

void HeadlessUi::hover(std::string_view id) {
  const uilayer::Item& it = item(id);
  moveTo(ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2));
  frame();
}

bool HeadlessUi::click(std::string_view id, int button) {
  // A pause longer than ImGui's double-click time first, so that clicks in a row stay single.
  frames(static_cast<int>(ImGui::GetIO().MouseDoubleClickTime * 60) + 2);
  return press(id, button);
}

bool HeadlessUi::press(std::string_view id, int button) {
  const uilayer::Item* it = log().find(id);
  if (it == nullptr) return false;
  const ImVec2 at((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2);
  moveTo(at);
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDown[button] = true;
  frame();
  io.MouseDown[button] = false;
  frame();
  // What the release changed shows in the next frame.
  frame();
  return true;
}

// The second press goes down four frames after the first, about 0.07 s, which is within ImGui's
// default double-click time of 0.30 s.
bool HeadlessUi::doubleClick(std::string_view id) {
  if (!click(id)) return false;
  return press(id, 0);
}

bool HeadlessUi::drag(std::string_view id, float dx, float dy) {
  const uilayer::Item* it = log().find(id);
  if (it == nullptr) return false;
  const ImVec2 at((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2);
  moveTo(at);
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDown[0] = true;
  frame();
  // The button is still down here, so ImGui sees movement while the item is held.
  io.MousePos = ImVec2(at.x + dx, at.y + dy);
  frame();
  io.MouseDown[0] = false;
  frame();
  return true;
}

void HeadlessUi::typeText(std::string_view text) {
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame();
}

void HeadlessUi::pressKey(ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[key]] = true;
  frame();
  io.KeysDown[io.KeyMap[key]] = false;
  frame();
}

}  // namespace uilayer
