/*
 * Lets the user share a folder or whole drives of this computer with the connected side, and end
 * such shares again. drawFrame() draws the current fields and starts coroutines through spawn();
 * refresh() and mutate() call the file service and write the outcome back into the same fields for
 * a later frame. load() is the step that confirms the share status, and granting or revoking is
 * refused until it has. Consent is withdrawn whenever the area or mode it was given for changes.
 */
#include "tw_file_explorer/source_share_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/pane_model.h"
#include "tw_file_explorer/path_helpers.h"

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kUnknownStatus =
    "Der aktuelle Freigabestatus ist unbekannt. Bitte mit „Aktualisieren“ erneut prüfen.";

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// The dialog has to be owned by a shared_ptr, because spawn() calls shared_from_this(), which
// throws otherwise.
std::shared_ptr<SourceShareDialog> SourceShareDialog::create(asio::any_io_executor executor,
                                                             std::shared_ptr<HttpFileApi> api,
                                                             std::string initialPath,
                                                             std::function<void()> redraw) {
  return std::shared_ptr<SourceShareDialog>(new SourceShareDialog(
      std::move(executor), std::move(api), std::move(initialPath), std::move(redraw)));
}

// The drive overview is a pseudo-path and no folder that could be shared, so it opens the dialog
// in drive mode with an empty path.
SourceShareDialog::SourceShareDialog(asio::any_io_executor executor,
                                     std::shared_ptr<HttpFileApi> api, std::string initialPath,
                                     std::function<void()> redraw)
    : path(initialPath == kWindowsDrives ? std::string() : initialPath),
      driveMode(initialPath == kWindowsDrives),
      executor_(std::move(executor)),
      api_(std::move(api)),
      redraw_(std::move(redraw)) {}

// Keeps the dialog alive until the work ends. The pointer is a parameter of the lambda and not a
// capture: parameters are stored in the coroutine, while captures would vanish with the temporary
// lambda at the end of this statement.
void SourceShareDialog::spawn(asio::awaitable<void> work) {
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<SourceShareDialog>, asio::awaitable<void> w) -> asio::awaitable<void> {
        co_await std::move(w);
      }(shared_from_this(), std::move(work)),
      asio::detached);
}

void SourceShareDialog::start() { spawn(refresh()); }

asio::awaitable<void> SourceShareDialog::refresh() {
  busy = true;
  errorText.reset();
  // Consent was given in view of the old status, so it does not carry over to the new one.
  consent = false;
  // Stays false when load() fails, which keeps granting and revoking locked.
  statusConfirmed = false;
  if (redraw_) redraw_();
  auto loaded = co_await load();
  // The dialog may have been closed while the call was running, hence the check of gone after the
  // wait.
  if (!loaded && !gone) errorText = loaded.error().Message();
  if (!gone) busy = false;
  if (redraw_) redraw_();
}

// Replaces the shares, drives and offered modes with the service's answer. A failed call returns
// before a field is changed, so the old list stays visible; a closed dialog is left untouched and
// reported as success.
asio::awaitable<base::Status> SourceShareDialog::load() {
  auto answer = co_await api_->call("local", "webdavOwnerInfo", jsonrecord::Raw{});
  if (gone) co_return base::Ok();
  if (!answer) co_return base::Fail(answer.error());
  // What the answer does not offer is not offered.
  const fileapi::OwnerInfo owner = recordOf(*answer, fileapi::OwnerInfo{.write_supported = false});
  shares = owner.shares;
  drives = owner.drives;
  writesOffered = owner.write_supported;
  driveSelectionOffered = owner.drive_selection_supported;
  driveWritesOffered = owner.drive_write_supported;
  // Drops selected drives the service no longer lists: with C: and D: selected and only C:
  // offered, C: remains. Without this a grant could name a drive the user cannot see. erase()
  // returns the next position, so the iterator advances in the other branch only.
  for (auto it = selectedDrives.begin(); it != selectedDrives.end();) {
    if (std::find(drives.begin(), drives.end(), *it) == drives.end()) {
      it = selectedDrives.erase(it);
    } else {
      ++it;
    }
  }
  // Must come before the next check, because writeChoosable() depends on driveMode.
  if (!driveSelectionOffered) driveMode = false;
  if (!writeChoosable()) accessMode = WebDAVMountMode::readOnly;
  // Set last, once the fields above all match the answer.
  statusConfirmed = true;
  co_return base::Ok();
}

// Folders need write support in general; drives need the separate drive support on top.
bool SourceShareDialog::writeChoosable() const {
  return writesOffered && (!driveMode || driveWritesOffered);
}

bool SourceShareDialog::canGrant() const {
  if (busy || !statusConfirmed || !consent) return false;
  // A path of nothing but white space counts as no folder.
  return driveMode ? !selectedDrives.empty() : !Blank(path);
}

// Derives the method name and the confirmed flag from the same mode, so they cannot disagree.
// Drives D: and C: for writing give "readWriteGrantDrives" with C:, D: and confirmed true; a
// read-only grant sends confirmed false.
std::pair<std::string, jsonrecord::Raw> SourceShareDialog::grantRequest() const {
  const bool rw = accessMode == WebDAVMountMode::readWrite;
  if (driveMode) {
    // A set keeps them sorted.
    return {rw ? "readWriteGrantDrives" : "readOnlyGrantDrives",
            jsonOf(fileapi::GrantDrivesArgs{
                .drives = std::vector<std::string>(selectedDrives.begin(), selectedDrives.end()),
                .confirmed = rw})};
  }
  return {rw ? "readWriteGrant" : "readOnlyGrant",
          jsonOf(fileapi::GrantPathArgs{.path = path, .confirmed = rw})};
}

// Sends one grant or revocation, checks that the answer confirms it and reloads the status. Method
// and arguments are taken by value because the coroutine outlives the frame that started it.
asio::awaitable<void> SourceShareDialog::mutate(std::string method, jsonrecord::Raw args) {
  // Checked again here although the buttons are disabled, since the work may start after another
  // one has set busy.
  if (busy || !statusConfirmed) co_return;
  busy = true;
  errorText.reset();
  noticeText.reset();
  if (redraw_) redraw_();
  std::optional<base::Error> failure;
  auto answer = co_await api_->call("local", method, std::move(args));
  const bool revoke = method.ends_with("Revoke");
  if (!answer) {
    failure = answer.error();
  } else if (revoke) {
    // An answer alone is not enough; it has to say that the share was revoked.
    if (!recordOf<fileapi::RevokedResult>(*answer).revoked) {
      failure = FileServiceException("Widerruf wurde nicht bestätigt.");
    }
  } else {
    const fileapi::Share granted = recordOf<fileapi::Share>(*answer);
    const bool hasId = !granted.id.empty();
    const bool writable = granted.writable;
    const bool rw = method.starts_with("readWriteGrant");
    // The new share must have an id and exactly the requested mode. A read-only grant answered
    // with a writable share counts as a failure, as does the reverse. The prefix test above covers
    // "readWriteGrantDrives" too.
    if (!hasId || writable != rw) {
      failure = FileServiceException("Freigabemodus wurde nicht bestätigt.");
    }
  }
  if (!failure && !gone) {
    consent = false;
    noticeText = revoke ? "Freigabe wurde beendet beziehungsweise auf Nur lesen begrenzt."
                        : "Dieser lokale Bereich ist für die verbundene Gegenstelle freigegeben.";
    // Shows the new state of the shares. If this reload fails, its error goes through the failure
    // handling below.
    auto loaded = co_await load();
    if (!loaded) failure = loaded.error();
  }
  if (failure && !gone) {
    const std::string first = failure->Message();
    errorText = first;
    // After a failure it is open whether the service changed something, so the status is doubtful
    // until the next load() succeeds. The first error stays visible either way; a second failure
    // adds the hint to refresh.
    statusConfirmed = false;
    auto again = co_await load();
    if (!again && !gone) errorText = first + "\n" + std::string(kUnknownStatus);
  }
  if (!gone) {
    // Released after the reloads, so the buttons stay locked from the call to the final status.
    busy = false;
    consent = false;
  }
  if (redraw_) redraw_();
}

void SourceShareDialog::setPath(std::string text) {
  // The consent applied to the old path, so new text withdraws it.
  path = std::move(text);
  consent = false;
}

void SourceShareDialog::toggleDrive(const std::string& drive) {
  // erase() returns 0 when the drive was not selected, and then it is added.
  if (!selectedDrives.erase(drive)) selectedDrives.insert(drive);
  consent = false;
}

void SourceShareDialog::setAccessMode(WebDAVMountMode mode) {
  accessMode = mode;
  consent = false;
}

// Falls back to read-only because writing may be offered for folders but not for drives. The path
// and the selected drives are kept, so switching back brings them up again.
void SourceShareDialog::setDriveMode(bool on) {
  driveMode = on;
  accessMode = WebDAVMountMode::readOnly;
  consent = false;
}

// Draws one frame and returns true in the frame in which the close button is pressed. The service
// calls run in coroutines, so drawing does not wait for them.
bool SourceShareDialog::drawFrame() {
  const ExplorerTheme& t = ExplorerColors::of().theme();
  // Takes 62 percent of the window within limits: 1000 gives 620, 400 would give 248 and is raised
  // to 260, 1200 would give 744 and is cut to 650.
  const float height = std::clamp(windowHeight * 0.62f, 260.0f, 650.0f);
  ImGui::BeginChild(uilayer::Key("", "source-share-content").c_str(), ImVec2(0, height), false);
  uilayer::TextWrapped(
      "Hier erlaubst du der verbundenen Gegenstelle den Zugriff auf diesen Computer. Die "
      "normalen Benutzerrechte bleiben erhalten; Links und besondere Systemeinträge werden nicht "
      "unbemerkt verfolgt.");
  ImGui::Spacing();
  if (driveSelectionOffered) {
    // The checkbox edits a copy, so the change goes through setDriveMode(), which also resets the
    // mode and the consent.
    bool on = driveMode;
    if (uilayer::Checkbox("source-grant-drives", "Ausgewählte Windows-Laufwerke freigeben", &on,
                          !busy)) {
      setDriveMode(on);
    }
  }
  if (driveMode) {
    bool first = true;
    for (const std::string& d : drives) {
      if (!first) ImGui::SameLine();
      first = false;
      const bool chosen = selectedDrives.contains(d);
      ImGui::BeginDisabled(busy);
      const bool pressed =
          ImGui::Selectable(uilayer::Key(d, "source-drive-" + d).c_str(), chosen, 0,
                            ImVec2(ImGui::CalcTextSize(d.c_str()).x + 16, ImGui::GetFrameHeight()));
      ImGui::EndDisabled();
      uilayer::Record("source-drive-" + d, d, !busy, {}, chosen);
      // Changes selectedDrives and not drives, so the loop over drives stays valid.
      if (pressed && !busy) toggleDrive(d);
    }
  } else {
    uilayer::Text("Freizugebender Ordner");
    // Edited as a copy for the same reason: setPath() withdraws the consent when the text changes.
    std::string text = path;
    if (uilayer::InputText("source-grant-path", "Freizugebender Ordner", &text,
                           "Zum Beispiel Benutzerordner, / oder ein Windows-Ordner", !busy, -1, 0,
                           4096)) {
      setPath(text);
    }
  }
  ImGui::Spacing();
  {
    ImGui::BeginDisabled(busy);
    // Read once before both buttons, so they show one consistent choice in this frame even if the
    // first click changes the mode.
    bool ro = accessMode == WebDAVMountMode::readOnly;
    if (ImGui::RadioButton(uilayer::Key("Nur lesen", "source-mode-ro").c_str(), ro) && !busy) {
      setAccessMode(WebDAVMountMode::readOnly);
    }
    uilayer::Record("source-mode-ro", "Nur lesen", !busy, {}, ro);
    ImGui::SameLine();
    const bool rwChoosable = writeChoosable();
    // Nested in the disabled block for busy: the write button needs both conditions, and each
    // BeginDisabled() needs its own EndDisabled().
    ImGui::BeginDisabled(!rwChoosable);
    if (ImGui::RadioButton(uilayer::Key("Lesen und schreiben", "source-mode-rw").c_str(), !ro) &&
        rwChoosable && !busy) {
      setAccessMode(WebDAVMountMode::readWrite);
    }
    ImGui::EndDisabled();
    uilayer::Record("source-mode-rw", "Lesen und schreiben", !busy && rwChoosable, {}, !ro);
    ImGui::EndDisabled();
  }
  if (!writeChoosable()) {
    uilayer::TextColored(uilayer::Rgb(t.muted),
                         "Schreibfreigaben für diesen Quelltyp sind noch nicht verfügbar.");
  }
  if (accessMode == WebDAVMountMode::readWrite) {
    uilayer::TextWrapped(
        "Achtung: Neue Dateien, Änderungen, Überschreiben, Umbenennen und Löschen betreffen die "
        "Originale auf diesem Computer. Laufende Schreibvorgänge werden beim Widerruf "
        "abgebrochen.");
    if (driveMode) {
      uilayer::TextWrapped(
          "Alle ausgewählten Laufwerke müssen sicher erreichbar sein. Leere Medien und nicht "
          "unterstützte Schreib-Dateisysteme verhindern diese Freigabe; Nur lesen bleibt "
          "separat möglich.");
    }
  }
  // Edits consent directly, as nothing else depends on the tick. The wording follows the mode,
  // which is why setAccessMode() clears it: a tick under the read-only text must not count for
  // writing.
  uilayer::Checkbox("source-grant-consent",
                    accessMode == WebDAVMountMode::readWrite
                        ? "Ich erlaube Lesen, Schreiben und Löschen im ausgewählten Bereich."
                        : "Ich erlaube Lesen und lokale Kopien des ausgewählten Bereichs.",
                    &consent, !busy);
  // canGrant() runs after the checkbox, so a tick enables the button in the same frame.
  if (uilayer::FilledButton("source-grant-confirm", "Bereich freigeben", canGrant(),
                            uilayer::Rgb(t.primaryButton), uilayer::Rgb(t.primaryContent))) {
    auto [method, args] = grantRequest();
    spawn(mutate(method, args));
  }
  ImGui::Separator();
  uilayer::TextIn(uilayer::fonts().bold, "Bereits autorisiert");
  if (!busy && !statusConfirmed) uilayer::Text("Freigabestatus derzeit nicht bestätigt.");
  // An empty list means "no shares" only once the status is confirmed; before that the line above
  // says that it is unknown.
  if (!busy && statusConfirmed && shares.empty()) uilayer::Text("Keine Freigaben vorhanden.");
  for (const fileapi::Share& s : shares) {
    const std::string& id = s.id;
    const std::string& name = s.name;
    const bool writable = s.writable;
    // Keeps the widgets of different shares apart, since names may repeat.
    ImGui::PushID(id.c_str());
    ImGui::BeginGroup();
    uilayer::Text(name.empty() ? "Freigabe" : name);
    uilayer::TextColored(uilayer::Rgb(t.muted), writable ? "Lesen und schreiben" : "Nur lesen");
    ImGui::EndGroup();
    const bool enabled = !busy && statusConfirmed;
    // A writable share can be reduced to reading; the second button ends the share as a whole.
    if (writable) {
      ImGui::SameLine();
      if (uilayer::Button("source-revoke-write-" + id, "Nur lesen ↓", enabled,
                          "Schreibfreigabe entziehen; Lesen bleibt erlaubt")) {
        spawn(mutate("readWriteRevoke", jsonOf(fileapi::RevokeArgs{id})));
      }
    }
    ImGui::SameLine();
    if (uilayer::Button("source-revoke-" + id, "✕", enabled,
                        "Gesamte Freigabe beenden; laufende Zugriffe werden abgebrochen")) {
      spawn(mutate("readOnlyRevoke", jsonOf(fileapi::RevokeArgs{id})));
    }
    ImGui::PopID();
  }
  // A negative fraction that changes with time makes ImGui draw a moving bar without a known
  // progress.
  if (busy) ImGui::ProgressBar(-1.0f * static_cast<float>(ImGui::GetTime()), ImVec2(-1, 6), "");
  if (errorText) {
    ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(t.error));
    ImGui::BeginGroup();
    uilayer::TextWrapped(*errorText);
    ImGui::EndGroup();
    ImGui::PopStyleColor();
    uilayer::Record("source-grant-error", *errorText, true);
  }
  if (noticeText) {
    ImGui::BeginGroup();
    uilayer::TextWrapped(*noticeText);
    ImGui::EndGroup();
    uilayer::Record("source-grant-notice", *noticeText, true);
  }
  ImGui::EndChild();
  // Lies outside the scrolling area, so it stays reachable however long the share list is.
  if (uilayer::Button("source-refresh", "Aktualisieren", !busy)) spawn(refresh());
  ImGui::SameLine();
  if (uilayer::Button("source-grant-close", "Schließen", !busy)) {
    // From here on a coroutine that is still waiting leaves the dialog's fields alone.
    gone = true;
    return true;
  }
  return false;
}

}  // namespace tw_file_explorer
