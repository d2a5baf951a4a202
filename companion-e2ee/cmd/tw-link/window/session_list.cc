// The session card of the desktop window: one rendering step from a registry snapshot, and the
// actions of its rows.
#include <algorithm>

#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/gui/connection_form.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

// Limits the list of ended sessions to the first entries of the snapshot, in the order the
// snapshot gives them.
constexpr size_t kShownRecent = 3;

// A case-sensitive prefix test: the bare word "companion" already counts, having nine characters.
bool isCompanion(std::string_view endpoint) {
  return endpoint.size() > 8 && endpoint.starts_with("companion");
}

// A failed route shows the session's own error text unchanged. An empty or unknown state ends in
// the last line, as not yet checked.
std::string routeLine(const guiSessionView& session) {
  const std::string& state = session.CompanionRouteState;
  if (state == "connected") return "Companion über Smartphone: verbunden.";
  if (state == "connecting") return "Companion über Smartphone: Verbindung wird aufgebaut …";
  if (state == "mobile_direct")
    return "Companion über Smartphone: direkte Mobile-Verbindung aktiv.";
  if (state == "failed") return session.CompanionRouteError;
  return "Companion über Smartphone: noch nicht geprüft (Verbindung beim ersten Companion-Aufruf).";
}

}  // namespace

// Brings the controls in line with a snapshot: the connect and cancel buttons first, then the
// status line, then the lists. An empty `message` means there is nothing new to say, and the
// remembered status may be shown again.
void desktopWindow::render(const linkRuntimeSnapshot& snapshot, std::string_view message) {
  if (attempt_running_) {
    controls_.connectEnabled = false;
    controls_.cancelVisible = true;
  } else {
    controls_.cancelVisible = false;
    // Enabled again once no attempt runs, so the button is ready when the next attempt makes it
    // visible.
    controls_.cancelEnabled = true;
  }
  if (!message.empty()) {
    last_status_ = std::string(message);
    controls_.status = last_status_;
  }
  // Leaves the rows, the recent list and the transport summary as last drawn while starting or
  // connecting; a new message has already reached the status line.
  if (snapshot.Starting || attempt_running_) {
    controls_.connectEnabled = false;
    return;
  }
  controls_.connectEnabled = true;
  const size_t active = snapshot.Active.size();
  if (active > 0) {
    // Active sessions make the remembered message obsolete. With one session and message "X" the
    // line reads "1 Verbindung aktiv · X"; when that session is gone and no message comes, it
    // reads "Nicht verbunden", not "X".
    last_status_.clear();
    controls_.status =
        active == 1 ? "1 Verbindung aktiv" : std::to_string(active) + " Verbindungen aktiv";
    if (!message.empty()) controls_.status += " · " + std::string(message);
  } else {
    // With a message, the status was already set above.
    if (message.empty()) controls_.status = last_status_.empty() ? "Nicht verbunden" : last_status_;
    controls_.transportSummary.clear();
  }

  // Sorted as a copy, since the snapshot is const. Start time with the ID as tie-breaker gives the
  // same order for the same sessions, whatever order the snapshot has. The row numbers are
  // positions, so they move up when an earlier session ends; actions therefore use the ID.
  std::vector<guiSessionView> sessions = snapshot.Active;
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const guiSessionView& a, const guiSessionView& b) {
                     if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
                     return a.fields.ID < b.fields.ID;
                   });
  controls_.rows.clear();
  controls_.recent.clear();
  std::string summary;
  for (size_t i = 0; i < sessions.size(); ++i) {
    controls_.rows.push_back(buildRow(sessions[i], static_cast<int>(i + 1)));
    // The line feed goes between entries, so the summary has one line per row and no empty one at
    // the end.
    if (i > 0) summary += "\n";
    summary +=
        std::string(isCompanion(sessions[i].fields.Endpoint) ? kTargetCompanion : kTargetMobile) +
        " · Transport: " + sessions[i].fields.Transport;
  }
  if (active > 0) controls_.transportSummary = summary;
  for (size_t i = 0; i < snapshot.Recent.size() && i < kShownRecent; ++i) {
    const guiRecent& recent = snapshot.Recent[i];
    // Endings by local cancel or by the normal end of a session are grey; other reasons, unknown
    // ones included, are red.
    const bool quiet = recent.Reason == "local_cancelled" || recent.Reason == "session_ended";
    controls_.recent.push_back(
        {nativeRecentSessionLabel(recent.Endpoint, recent.Transport, recent.Ended, recent.Reason),
         quiet ? kWindowGrey : kWindowRed});
  }
}

// Builds the texts and buttons of one session. A companion session gets a single line; a phone
// session also gets the route line, the handover button and, when there is a code, the comparison
// note.
sessionRow desktopWindow::buildRow(const guiSessionView& session, int number) {
  const guiSessionFields& fields = session.fields;
  const bool companion = isCompanion(fields.Endpoint);
  // The ID falls back in steps: the session's own field, then one derived from the endpoint, then
  // "unbekannt", so the row does not show an empty ID.
  std::string id = fields.ComputerID;
  if (id.empty()) id = endpointComputerID(fields.Endpoint);
  if (id.empty()) id = "unbekannt";
  const std::string since =
      nativeLocalTime(base::FormatTimestamp(base::Timestamp::Of(session.StartedAt)));
  const std::string until = nativeLocalTime(fields.ExpiresAt);
  const std::string n = std::to_string(number);

  sessionRow row;
  if (companion) {
    row.text = "Sitzung " + n + " · Zielrechner: ID " + id +
               " · Status: verbunden · Fehler: keiner · verbunden seit " + since +
               " · gültig bis " + until;
  } else {
    row.text =
        "Sitzung " + n + " · Smartphone: ID " + id +
        " · Sicherer Kanal aufgebaut; Zugriff erst nach Freigabe am Smartphone · Kanal seit " +
        since + " · gültig bis " + until;
    if (!session.ComparisonCode.empty()) {
      row.comparisonNote =
          "Sicherheitscode: mit dem Annahmedialog auf TW Mobile vergleichen. Bei Abweichung dort "
          "ablehnen.";
      row.comparisonCode = session.ComparisonCode;
    }
    row.routeLine = routeLine(session);
  }
  const std::string& local = fields.ID;
  // The callback keeps its own copies of the action and session ID, because `session` belongs to
  // the snapshot and may be gone when the button is pressed. It also holds `this`, so a row must
  // not be used after its window. The button identifier joins both, such as "disconnect:" and the
  // ID, which keeps equal buttons of different rows apart.
  const auto button = [&](std::string action, std::string label, bool enabled) {
    row.buttons.push_back({action + ":" + local, std::move(label), enabled,
                           [this, action, local] { sessionAction(action, local); }});
  };
  button("disconnect", "Trennen", true);
  if (session.MediaAvailable) {
    button("media", "Bild & Streaming", true);
    button("files", "Dateien", true);
    button("stop", "Stream stoppen", true);
  }
  if (!companion) {
    // Running agent calls are checked before a handover in progress, so their label wins when both
    // hold. Either way the button stays visible but disabled.
    if (session.AgentCallsInFlight != 0) {
      button("handover", "Agent arbeitet …", false);
    } else if (session.HandoverInProgress) {
      button("handover", "Übergabe läuft …", false);
    } else {
      button("handover", "An Companion übergeben", true);
    }
  }
  return row;
}

// Carries out a row's button. Disconnect calls the owner directly; the other actions go through
// `runTask`, and their outcome returns by `queue_` or `postRender` instead of setting `controls_`
// from the task. An action name not handled here does nothing.
void desktopWindow::sessionAction(std::string_view action, const std::string& id) {
  windowOwner& owner = *options_.owner;
  if (action == "disconnect") {
    owner.Disconnect(id);
    controls_.status = "Verbindung wird getrennt …";
    return;
  }
  if (action == "media" || action == "files") {
    const bool files = action == "files";
    controls_.status = files ? "Dateifenster wird geöffnet …" : "Medienfenster wird geöffnet …";
    options_.runTask([this, id, files] {
      // The call ends at the time bound or when `shutdown_` ends it, whichever is first. `release`
      // is called once the owner has returned, as `ctx` is in use until then.
      auto [ctx, release] = continuous::WithTimeout(*options_.clock, shutdown_, kMediaOpenBound);
      const bool opened = static_cast<bool>(options_.owner->showSelectedMedia(ctx, id, files));
      release();
      std::string outcome =
          files ? (opened ? "Dateifenster geöffnet; Schließen beendet laufende Übertragungen nicht."
                          : "Dateifenster nicht verfügbar. Dateifreigabe und Paket prüfen; die "
                            "Steuerverbindung bleibt bestehen.")
                : (opened ? "Renderfenster geöffnet; Fenster schließen beendet den Stream nicht."
                          : "Medienstart nicht möglich. Companion-Freigabe und Medienpaket prüfen; "
                            "die Steuerverbindung bleibt bestehen.");
      // Straight to the status line: a media outcome is no last status message.
      queue_.post([this, outcome = std::move(outcome)] { controls_.status = outcome; });
    });
    return;
  }
  if (action == "stop") {
    options_.runTask([this, id] {
      options_.owner->stopMediaVideo(id);
      queue_.post(
          [this] { controls_.status = "Video beendet; die Steuerverbindung bleibt bestehen."; });
    });
    return;
  }
  if (action == "handover") {
    controls_.status = "Übergabe wird vorbereitet …";
    options_.runTask([this, id] {
      auto [ctx, release] = continuous::WithTimeout(*options_.clock, shutdown_, kHandoverBound);
      base::Status done = options_.owner->Handover(ctx, id);
      release();
      // Unlike the media outcome, this one goes through `postRender`. On failure the owner's error
      // is set between the two fixed parts, so the reason is shown with the note that the existing
      // maintenance stays usable.
      postRender(done ? std::string("Companion direkt verbunden; Mobile bleibt verfügbar.")
                      : "Übergabe nicht abgeschlossen: " + done.error().Message() +
                            ". Bisherige Wartung bleibt nutzbar.");
    });
  }
}

}  // namespace twlink
