// The dialogs of the desktop window: the update confirmation before a connection, and the
// questions that connection tasks and the broker ask through the window's hooks. A hook blocks
// its caller until the person answers, its dialog has been shown, or the window starts closing;
// the UI thread only ever posts the answer.
#include <algorithm>
#include <cctype>
#include <map>

#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"

namespace twlink {

namespace {

// One answer handed from the UI thread to a waiting caller.
template <typename T>
class answerSlot {
 public:
  // The first value wins: a later call returns at the check and leaves the stored answer as it is.
  // The mutex is released before notifying, so a woken waiter can take it at once.
  void give(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    given_.notify_all();
  }
  // The answer, or nothing once `closing` has ended first.
  std::optional<T> wait(const base::Context& closing) {
    // The callback takes mu_ before it notifies, so the end of `closing` cannot slip between the
    // waiter's check and its sleep, where the wake-up would be lost. Declared before `lock`, the
    // subscription is destroyed after the unlock, so a callback running at that moment can still
    // get the mutex.
    base::Subscription wake = closing.OnDone([this] {
      std::lock_guard lock(mu_);
      given_.notify_all();
    });
    std::unique_lock lock(mu_);
    // There is no timeout. An answer given before this returns counts even if `closing` has ended
    // as well; the result is empty only when nothing was given.
    given_.wait(lock, [&] { return value_.has_value() || closing.Done(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable given_;
  std::optional<T> value_;
};

// Compares byte by byte, with the sizes checked first so that std::equal never reads past `b`. The
// casts matter because the labels hold UTF-8 bytes such as those of "·", and std::tolower is
// undefined for negative values.
bool equalFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Raising the counter before use gives the first dialog serial 1, which leaves 0 free to mean "not
// shown" in nativeCompanionPrompts. The new dialog goes to the end of the list, the place the view
// keeps in front.
uint64_t desktopWindow::openDialog(windowDialog dialog) {
  dialog.serial = ++next_dialog_;
  controls_.dialogs.push_back(std::move(dialog));
  return next_dialog_;
}

// The dialog is moved out and erased before its callback runs, so the callback may open or remove
// dialogs itself. An index past the end is ignored, and a dialog without a callback just
// disappears.
void desktopWindow::answerDialog(size_t index, bool confirmed, int selected) {
  if (index >= controls_.dialogs.size()) return;
  windowDialog dialog = std::move(controls_.dialogs[index]);
  controls_.dialogs.erase(controls_.dialogs.begin() + static_cast<std::ptrdiff_t>(index));
  if (dialog.answer) dialog.answer(confirmed, selected);
}

// Looks up the serial because indexes shift whenever an earlier dialog is erased. A serial no
// longer in the list changes nothing, so a dialog the person already closed can be dismissed
// again.
void desktopWindow::dismissDialog(uint64_t serial) {
  for (size_t i = 0; i < controls_.dialogs.size(); ++i) {
    if (controls_.dialogs[i].serial == serial) {
      answerDialog(i, false, -1);
      return;
    }
  }
}

void desktopWindow::askUpdateConfirmation(std::string_view state) {
  windowDialog dialog;
  dialog.id = "update";
  dialog.title = "TW Link aktualisieren";
  dialog.text = state == cspupdatepolicy::kDiscouraged
                    ? "Diese TW-Link-Version wird nicht mehr empfohlen. Bitte aktualisiere vor der "
                      "Verbindung."
                    : "Eine neuere TW-Link-Version ist verfügbar. Bitte aktualisiere möglichst vor "
                      "der Verbindung.";
  dialog.confirm = "Trotzdem verwenden";
  dialog.dismiss = "Zurück";
  // No caller waits here, so no slot is needed: the connection is started from the callback
  // itself, and "Zurück" leaves it unstarted.
  dialog.answer = [this](bool confirmed, int) {
    if (confirmed) connectNow();
  };
  openDialog(std::move(dialog));
}

// Each call has its own serial, shared by its compare and release, so that one start never closes
// the code of another.
companionPrompts desktopWindow::nativeCompanionPrompts() {
  // The serial of this call's security-code dialog once shown; touched on the UI thread only.
  auto shown_dialog = std::make_shared<uint64_t>(0);
  companionPrompts prompts;
  prompts.compare = [this, shown_dialog](const csplinkruntime::ProductComparisonPrompt& prompt)
      -> base::Result<cspjoinruntime::CodeReview> {
    // Shared, since the caller may leave at shutdown while the posted task still holds the slot.
    auto shown = std::make_shared<answerSlot<bool>>();
    windowDialog dialog;
    dialog.id = "security";
    dialog.title = "Sicherheitscode";
    dialog.heading = prompt.CompanionDisplayName + " · ID " + prompt.CompanionPublicID.Wire();
    dialog.code = prompt.SAS;
    dialog.text =
        "Vergleiche den Code auf Wunsch mit dem Zielrechner. Bei einer Abweichung dort "
        "ablehnen.\n\nDer Zielrechner muss den Zugang erlauben. Schließen blendet nur diese "
        "Anzeige aus; die Verbindung wird weiter aufgebaut. Bei Erfolg oder Abbruch schließt die "
        "Anzeige automatisch.";
    dialog.dismiss = "Schließen";
    // The serial is stored before the caller is let go. A release that follows compare is queued
    // behind this task and therefore finds the serial set.
    queue_.post([this, shown_dialog, shown, dialog = std::move(dialog)]() mutable {
      *shown_dialog = openDialog(std::move(dialog));
      shown->give(true);
    });
    if (!shown->wait(shutdown_)) return base::Fail(ErrSecurityCodeClosed);
    // Shown is all the display does: the person compares, if at all, against the Zielrechner.
    return cspjoinruntime::CodeReview{
        "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
  };
  prompts.recovery =
      [this](const csplinkruntime::ProductPreparedRecoveryPrompt& prompt) -> base::Result<bool> {
    auto answer = std::make_shared<answerSlot<bool>>();
    windowDialog dialog;
    dialog.id = "recovery";
    dialog.title = "Unterbrochene Anmeldung bereinigen";
    dialog.text = std::to_string(prompt.EnrollmentIDs.size()) +
                  " unvollständige Anmeldeversuche sicher bereinigen und danach erneut verbinden?";
    dialog.confirm = "Ja";
    dialog.dismiss = "Nein";
    // "Nein" is a successful result holding false; only the closing window turns the question into
    // an error.
    dialog.answer = [answer](bool confirmed, int) { answer->give(confirmed); };
    queue_.post([this, dialog = std::move(dialog)]() mutable { openDialog(std::move(dialog)); });
    const std::optional<bool> given = answer->wait(shutdown_);
    if (!given) return base::Fail(ErrRecoveryClosed);
    return *given;
  };
  prompts.release = [this, shown_dialog] {
    // Posted rather than done here because the dialog list belongs to the UI thread. The caller
    // does not wait for it.
    queue_.post([this, shown_dialog] {
      if (*shown_dialog != 0) dismissDialog(*shown_dialog);
    });
  };
  return prompts;
}

base::Result<std::string> desktopWindow::nativeChooseTarget(
    std::string_view agent_name, const std::vector<agentTargetChoice>& choices,
    std::string_view requested) {
  // An empty string stands for "nothing chosen", so a session ID must not be empty.
  auto answer = std::make_shared<answerSlot<std::string>>();
  windowDialog dialog;
  dialog.id = "chooser";
  dialog.title = "Agentenziel zuordnen";
  dialog.text = "Agenten-Anfrage: " + std::string(agent_name) +
                " (Name vom Agenten angegeben, nicht verifiziert). Wähle die TW-Link-Sitzung. "
                "Nur die bestätigte Sitzung wird für diesen Agenten freigegeben.";
  dialog.placeholder = "Sitzung auswählen";
  dialog.confirm = "OK";
  dialog.dismiss = "Abbrechen";
  std::map<std::string, std::string, std::less<>> sessions;
  for (size_t i = 0; i < choices.size(); ++i) {
    const agentTargetChoice& choice = choices[i];
    dialog.choices.push_back(choice.Label);
    sessions[choice.Label] = choice.SessionID;
    // A single choice is preselected whatever was requested, yet still has to be confirmed. Among
    // several, the last match wins: "sitzung 2" matches Position 2 at i = 1, so selected becomes
    // 1. Without a match the dialog's default stays.
    if (choices.size() == 1) {
      dialog.selected = 0;
    } else if (!requested.empty() &&
               (equalFolded(choice.Label, requested) || equalFolded(choice.ComputerID, requested) ||
                equalFolded("Sitzung " + std::to_string(choice.Position), requested))) {
      dialog.selected = static_cast<int>(i);
    }
  }
  // The labels are copied, as `dialog` still needs its choices when it is moved into the queue
  // below.
  dialog.answer = [answer, labels = dialog.choices, sessions = std::move(sessions)](bool confirmed,
                                                                                    int selected) {
    if (!confirmed || selected < 0 || static_cast<size_t>(selected) >= labels.size()) {
      answer->give("");
      return;
    }
    answer->give(sessions.find(labels[static_cast<size_t>(selected)])->second);
  };
  queue_.post([this, dialog = std::move(dialog)]() mutable { openDialog(std::move(dialog)); });
  std::optional<std::string> given = answer->wait(shutdown_);
  if (!given) return base::Fail(ErrTargetChooserClosed);
  if (given->empty()) return base::Fail(ErrTargetNotChosen);
  return std::move(*given);
}

}  // namespace twlink
