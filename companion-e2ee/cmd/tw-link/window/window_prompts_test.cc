/*
 * Exercises the blocking prompts from both sides: a `caller` thread asks while the test's own
 * thread plays the UI thread. The usual order is to start the caller, wait until its dialog is
 * posted, drain the queue to open it, answer, and then join through result(). Draining earlier
 * could find an empty queue, and joining a recovery or chooser question before its answer would
 * block for good. The closing test leaves out the drain on purpose, and some tests press the
 * buttons through the headless view instead of calling the window directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/window_test_fixture.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"

namespace twlink {
namespace {

using WindowPromptsTest = WindowTest;

// Runs `ask` on a caller's thread of its own, as a connection task or the broker does.
template <typename T>
class caller {
 public:
  explicit caller(std::function<T()> ask) : thread_([this, ask] { result_.emplace(ask()); }) {}
  // Joining first makes the thread's write to result_ visible here without a lock. It can be
  // called once only, and has to be called before the object goes, since destroying a joinable
  // std::thread ends the process.
  T result() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  // Has to stay above thread_: members are built in this order, and the thread may fill the result
  // as soon as it starts.
  std::optional<T> result_;
  std::thread thread_;
};

TEST_F(WindowPromptsTest, SecurityCodeShownThenClosedWhenTheStartEnds) {
  open();
  companionPrompts prompts = window->nativeCompanionPrompts();
  caller<base::Result<cspjoinruntime::CodeReview>> compare(
      [&] { return prompts.compare(comparison()); });
  window->queue().waitPosted();
  window->queue().drain();
  // This returns while the dialog is still open and unanswered, which shows that compare waits for
  // the display and not for the person.
  base::Result<cspjoinruntime::CodeReview> review = compare.result();
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->TypedCode, "");
  EXPECT_EQ(review->Mechanism, "displayed_without_human_comparison");

  ASSERT_EQ(c().dialogs.size(), 1u);
  const windowDialog& shown = c().dialogs[0];
  EXPECT_EQ(shown.title, "Sicherheitscode");
  EXPECT_EQ(shown.heading, "Werkstatt-PC · ID 123456789");
  EXPECT_EQ(shown.code, "417 902");
  EXPECT_EQ(shown.text,
            "Vergleiche den Code auf Wunsch mit dem Zielrechner. Bei einer Abweichung dort "
            "ablehnen.\n\nDer Zielrechner muss den Zugang erlauben. Schließen blendet nur diese "
            "Anzeige aus; die Verbindung wird weiter aufgebaut. Bei Erfolg oder Abbruch schließt "
            "die Anzeige automatisch.");
  EXPECT_EQ(shown.dismiss, "Schließen");
  // An empty confirm text makes the view leave that button out, so "Schließen" is the only one.
  EXPECT_EQ(shown.confirm, "");

  // release only posts the dismissal; the dialog goes when the queue is drained.
  prompts.release();
  window->queue().drain();
  EXPECT_TRUE(c().dialogs.empty());
}

TEST_F(WindowPromptsTest, SchliessenOnlyHidesTheCode) {
  open();
  companionPrompts first = window->nativeCompanionPrompts();
  companionPrompts second = window->nativeCompanionPrompts();
  // Each compare is finished before the next begins, so the two dialogs get the serials 1 and 2 in
  // this order.
  for (companionPrompts* prompts : {&first, &second}) {
    caller<base::Result<cspjoinruntime::CodeReview>> compare(
        [&] { return prompts->compare(comparison()); });
    window->queue().waitPosted();
    window->queue().drain();
    ASSERT_TRUE(compare.result());
  }
  ASSERT_EQ(c().dialogs.size(), 2u);
  auto ui = headless();
  ui->frame();
  // Both dialogs carry the id "security" and so share this key. The test does not depend on which
  // of them is hit, but reads from the remaining serial whose code was hidden.
  ASSERT_TRUE(ui->click("dialog:security:dismiss"));
  ASSERT_EQ(c().dialogs.size(), 1u);
  // The start whose code was hidden ends first: its end leaves the other start's code shown.
  const bool first_remains = c().dialogs[0].serial == 1;
  companionPrompts& hidden = first_remains ? second : first;
  companionPrompts& shown = first_remains ? first : second;
  // The serial of this start is no longer in the list, so the dismissal finds nothing and the
  // count stays at 1.
  hidden.release();
  window->queue().drain();
  EXPECT_EQ(c().dialogs.size(), 1u);
  shown.release();
  window->queue().drain();
  EXPECT_TRUE(c().dialogs.empty());
}

TEST_F(WindowPromptsTest, RecoveryQuestionWithTheCount) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    open();
    companionPrompts prompts = window->nativeCompanionPrompts();
    caller<base::Result<bool>> decide([&] {
      return prompts.recovery({{"enrol-1", "enrol-2", "enrol-3"}});
    });
    window->queue().waitPosted();
    window->queue().drain();
    ASSERT_EQ(c().dialogs.size(), 1u);
    EXPECT_EQ(c().dialogs[0].title, "Unterbrochene Anmeldung bereinigen");
    EXPECT_EQ(c().dialogs[0].text,
              "3 unvollständige Anmeldeversuche sicher bereinigen und danach erneut verbinden?");
    // Answers without the view. The recovery callback ignores the selection, so -1 serves for both
    // rounds.
    window->answerDialog(0, yes, -1);
    base::Result<bool> decided = decide.result();
    // Checked for both answers: a "Nein" must arrive as a value, not as an error.
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, yes);
  }
}

// Whatever waits for the person fails with its own text once the window closes.
TEST_F(WindowPromptsTest, ClosingFailsEveryWaitingPrompt) {
  struct Row {
    const char* name;
    std::function<base::Status(desktopWindow&)> ask;
    std::string error;
  } rows[] = {
      {"security code",
       [](desktopWindow& w) -> base::Status {
         auto review = w.nativeCompanionPrompts().compare(comparison());
         if (!review) return base::Fail(review.error());
         return base::Ok();
       },
       "TW Link closed during security-code display"},
      {"recovery",
       [](desktopWindow& w) -> base::Status {
         auto decided = w.nativeCompanionPrompts().recovery({{"enrol-1"}});
         if (!decided) return base::Fail(decided.error());
         return base::Ok();
       },
       "TW Link closed during enrollment recovery"},
      {"target chooser",
       [](desktopWindow& w) -> base::Status {
         auto chosen = w.nativeChooseTarget("Ein KI-Agent", {{"s1", "Sitzung 1", "", 1}}, "");
         if (!chosen) return base::Fail(chosen.error());
         return base::Ok();
       },
       "TW Link wurde während der Zielzuordnung geschlossen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    caller<base::Status> asking([&] { return row.ask(*window); });
    // Once the post is seen, the prompt has built its dialog and can only go on to wait. Without a
    // drain the dialog stays queued, so shutdown alone can end that wait.
    window->queue().waitPosted();
    // The UI thread never got to the dialog: the window closed first.
    window->raiseShutdown();
    // Joined before the next round, because open() replaces the window that the caller is using.
    base::Status asked = asking.result();
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().Message(), row.error);
  }
}

TEST_F(WindowPromptsTest, ChooserPreselectsAndAnswers) {
  const std::vector<agentTargetChoice> several = {
      {"s1", "Sitzung 1 · Smartphone", "111111111", 1},
      {"s2", "Sitzung 2 · Zielrechner", "222222222", 2},
      {"s3", "Sitzung 3 · Zielrechner", "333333333", 3},
  };
  struct Row {
    const char* name;
    std::vector<agentTargetChoice> choices;
    std::string requested;
    // Counted from 0, or -1 for none, while the positions in the labels count from 1: "sitzung 2"
    // gives 1.
    int preselected;
    bool confirm;
    std::string result;  // session ID, or the error's text
  } rows[] = {
      {"one choice", {{"only", "Sitzung 1 · Smartphone", "111111111", 1}}, "", 0, true, "only"},
      {"position in lower case", several, "sitzung 2", 1, true, "s2"},
      {"Computer ID", several, "333333333", 2, true, "s3"},
      {"label ignoring case", several, "SITZUNG 1 · SMARTPHONE", 0, true, "s1"},
      {"nothing matches", several, "sitzung 9", -1, true,
       "Zielzuordnung abgebrochen oder keine Sitzung gewählt"},
      {"Abbrechen", several, "sitzung 2", 1, false,
       "Zielzuordnung abgebrochen oder keine Sitzung gewählt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    caller<base::Result<std::string>> choose(
        [&] { return window->nativeChooseTarget("Claude", row.choices, row.requested); });
    window->queue().waitPosted();
    window->queue().drain();
    ASSERT_EQ(c().dialogs.size(), 1u);
    const windowDialog& dialog = c().dialogs[0];
    EXPECT_EQ(dialog.title, "Agentenziel zuordnen");
    // Checked before the click, which erases the dialog and leaves the reference dangling.
    EXPECT_EQ(dialog.selected, row.preselected);
    auto ui = headless();
    // The frame draws the dialog and so records its buttons under the keys clicked next.
    ui->frame();
    ASSERT_TRUE(ui->click(row.confirm ? "dialog:chooser:confirm" : "dialog:chooser:dismiss"));
    base::Result<std::string> chosen = choose.result();
    // One column covers both outcomes. "nothing matches" presses OK with selected at -1 and must
    // give the same error as "Abbrechen".
    EXPECT_EQ(chosen ? *chosen : chosen.error().Message(), row.result);
  }
}

TEST_F(WindowPromptsTest, ChooserTextAndSelectionByClick) {
  open();
  caller<base::Result<std::string>> choose([&] {
    // Two choices and no request leave nothing preselected, so the placeholder is what the view
    // shows.
    return window->nativeChooseTarget(
        "Ein KI-Agent", {{"s1", "Sitzung 1", "1", 1}, {"s2", "Sitzung 2", "2", 2}}, "");
  });
  window->queue().waitPosted();
  window->queue().drain();
  EXPECT_EQ(c().dialogs[0].text,
            "Agenten-Anfrage: Ein KI-Agent (Name vom Agenten angegeben, nicht verifiziert). Wähle "
            "die TW-Link-Sitzung. Nur die bestätigte Sitzung wird für diesen Agenten freigegeben.");
  auto ui = headless();
  ui->frame();
  EXPECT_TRUE(ui->log().hasText("Sitzung auswählen"));
  // The key counts from 1, so this sets selected to 1 and the confirmed answer is "s2".
  ASSERT_TRUE(ui->click("dialog:chooser:choice:2"));
  ASSERT_TRUE(ui->click("dialog:chooser:confirm"));
  base::Result<std::string> chosen = choose.result();
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, "s2");
}

}  // namespace
}  // namespace twlink
