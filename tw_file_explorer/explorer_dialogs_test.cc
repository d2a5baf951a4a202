/*
 * Plays the dialogs on a headless ImGui and checks what their awaiting commands get back. A test
 * spawns a command into the io_context, lets the dialog appear, clicks or types by widget id, then
 * reads the result holder that the finished coroutine filled. The outer optional of that holder
 * says the command has ended, and for most dialogs an inner one says whether it gave an answer.
 * The share dialog tests instead run the dialog's own coroutines against a scripted server and
 * look mostly at its public state, drawing it just where enabled controls or shown texts matter.
 */
#include "tw_file_explorer/explorer_dialogs.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>

#include "streaming-worker/continuous/fake_clock.h"
#include "tw_file_explorer/headless_ui.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/source_share_dialog.h"
#include "tw_file_explorer/test_loop.h"
#include "tw_file_explorer/window_dialogs.h"

namespace tw_file_explorer {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A dialog's answer as the call's arguments carry it.
Json Written(const jsonrecord::Record auto& answer) {
  // Going through the written text lets a comparison see which fields are left out: an answer
  // without a code gives an object with no "code" key, not one with an empty value.
  return Json::parse(jsonrecord::Write(answer));
}

// A question as the feed gives it, from its document.
AskedQuestion Asked(const Json& document) {
  // Side and job are fixed because the tests vary the question alone. A document that cannot be
  // read is reported with its text, but the test goes on with whatever question was filled in.
  AskedQuestion asked{.side = "local", .job = "j"};
  EXPECT_TRUE(jsonrecord::ReadStrict(document.dump(), asked.question)) << document;
  return asked;
}

// The dialog host on a headless ImGui: commands await their dialogs on the test's UI task.
class DialogFixture : public ::testing::Test {
 protected:
  // Labels of the decision buttons in the order they were logged, so a comparison also checks
  // their order. The dialog's other widgets share the "decision-" prefix; a new one that is not a
  // button has to be excluded here too, or it counts as a button.
  std::vector<std::string> buttons() {
    std::vector<std::string> out;
    for (const auto& item : ui.log().items()) {
      if (item.id.starts_with("decision-") && item.id != "decision-name" &&
          item.id != "decision-for-all" && item.id != "decision-target-name" &&
          item.id != "decision-details") {
        out.push_back(item.label);
      }
    }
    return out;
  }
  // The order matters: the first drain lets a freshly spawned command reach its dialog, the frames
  // draw it or take in the last input, and the second drain resumes a command whose dialog has
  // just closed.
  void settle() {
    drain(io);
    ui.frames(2);
    drain(io);
  }

  asio::io_context io;
  // Without outstanding work an io_context stops when its handlers run out, and later runs would
  // return at once until a restart. The guard keeps it usable across the many drains of a test.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  // Declared after the io_context whose executor it takes and before the UI that draws it. Members
  // are destroyed in reverse, so the UI and its callback go first.
  WindowDialogs dialogs{io.get_executor(), [] {}};
  HeadlessUi ui{[this] { dialogs.draw(); }};
};

// Covers title, texts, buttons and check box for each kind. The unknown kind "strange" falls back
// to the title of an error and a general text, and the choice "later", which has no label of its
// own, appears as its bare word.
TEST_F(DialogFixture, DecisionDialogByKind) {
  struct Case {
    Json question;
    std::string title;
    std::vector<std::string> texts;
    std::vector<std::string> buttons;
    bool checkBox;
  } cases[] = {
      {{{"id", "q1"},
        {"kind", "conflict"},
        {"name", "bericht.txt"},
        {"choices", {"replace", "keepBoth", "skip", "cancel"}}},
       "Datei existiert bereits",
       {"bericht.txt"},
       {"Ersetzen", "Beide behalten", "Überspringen", "Abbrechen"},
       true},
      {{{"id", "q2"},
        {"kind", "verifier"},
        {"name", "4711-abc"},
        {"reason", "Vergleiche den Code mit der Gegenstelle."},
        {"choices", {"verify", "cancel"}}},
       "Wormhole-Sicherheitsprüfung",
       {"4711-abc", "Vergleiche den Code mit der Gegenstelle."},
       {"Prüfcodes stimmen überein", "Abbrechen"},
       false},
      {{{"id", "q3"},
        {"kind", "error"},
        {"name", "a.bin"},
        {"reason", "space"},
        {"suggested", "no space left on device"},
        {"choices", {"retry", "skip", "later"}}},
       "Datei konnte nicht übertragen werden",
       {"Auf dem Zieldatenträger ist nicht genügend Platz.", "Details: no space left on device",
        "Du kannst diesen Eintrag wiederholen oder überspringen; andere Einträge können "
        "weiterlaufen."},
       {"Wiederholen", "Überspringen", "later"},
       true},
      {{{"id", "q4"}, {"kind", "strange"}, {"name", "b"}, {"choices", {"skip"}}},
       "Datei konnte nicht übertragen werden",
       {"Beim Lesen oder Schreiben ist ein Fehler aufgetreten."},
       {"Überspringen"},
       true},
  };
  for (const auto& c : cases) {
    auto result = spawnInto(io, dialogs.decision(Asked(c.question)));
    settle();
    EXPECT_TRUE(ui.log().hasText(c.title)) << c.title;
    for (const auto& t : c.texts) EXPECT_TRUE(ui.log().hasText(t)) << t;
    EXPECT_EQ(buttons(), c.buttons) << c.title;
    EXPECT_EQ(ui.has("decision-for-all"), c.checkBox) << c.title;
    // Ticked wherever it exists, so the answer's forAll has to equal the checkBox column below.
    if (c.checkBox) ui.click("decision-for-all");
    // The last choice names both the button's id and the expected action. For the third case that
    // is "later", so a word without a label must still come back unchanged.
    const std::string last = c.question["choices"].back();
    ui.click("decision-" + last);
    settle();
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(result->value().has_value());
    const Json answer = treeOf(*result->value());
    EXPECT_EQ(answer["action"], last);
    // A verification never answers for all, as it shows no check box.
    EXPECT_EQ(answer["forAll"], c.checkBox) << c.title;
    // The answer's name starts from the suggestion, not from the question's name: "bericht.txt"
    // without a suggestion gives "", while the error case gives "no space left on device" although
    // no name field was edited.
    EXPECT_EQ(answer["name"], c.question.value("suggested", ""));
    // The cases share one host, so a dialog left open here would still be there when the next case
    // looks for its buttons.
    EXPECT_FALSE(dialogs.anyOpen());
  }
}

TEST_F(DialogFixture, NameQuestionAnswersTheEditedName) {
  auto result = spawnInto(io, dialogs.decision(Asked({{"id", "q"},
                                                      {"kind", "name"},
                                                      {"name", "a:b.txt"},
                                                      {"suggested", "a_b.txt"},
                                                      {"choices", {"rename", "skip"}}})));
  settle();
  EXPECT_TRUE(ui.log().hasText("Dateiname anpassen"));
  EXPECT_TRUE(ui.log().hasText("Name am Ziel"));
  ui.click("decision-target-name");
  // A click puts the caret where it lands, so End moves it behind the last character first. Four
  // backspaces then turn "a_b.txt" into "a_b", and the typed ".md" makes "a_b.md".
  ui.pressKey(ImGuiKey_End);
  for (int i = 0; i < 4; ++i) ui.pressKey(ImGuiKey_Backspace);
  ui.typeText(".md");
  ui.click("decision-rename");
  settle();
  ASSERT_TRUE(result->has_value() && result->value().has_value());
  EXPECT_EQ(treeOf(*result->value()),
            (Json{{"action", "rename"}, {"name", "a_b.md"}, {"forAll", false}}));
}

TEST_F(DialogFixture, DecisionClosedByItsCloseBoxGivesNothing) {
  auto result = spawnInto(
      io, dialogs.decision(
              Asked({{"id", "q"}, {"kind", "conflict"}, {"name", "x"}, {"choices", {"skip"}}})));
  settle();
  // The modal's close box sits at the right end of its title bar.
  const auto& frame = ui.item("dialog");
  ui.moveTo(ImVec2(frame.max.x - 12, frame.min.y + 10));
  // Press and release need separate frames: ImGui's close button reacts to the release, after a
  // frame in which it saw the press with the pointer over it.
  ImGui::GetIO().MouseDown[0] = true;
  ui.frame();
  ImGui::GetIO().MouseDown[0] = false;
  ui.frames(2);
  settle();
  ASSERT_TRUE(result->has_value());
  // The command has ended but holds no answer, which is how a caller tells a dismissed dialog from
  // a chosen "skip".
  EXPECT_FALSE(result->value().has_value());
}

// The limits are tested from both sides: "7-a-b" has the least number of words and the code ending
// in "j" the most, ten; "k" would be the eleventh. Letters outside ASCII and the empty words made
// by a doubled or trailing hyphen are refused.
TEST(WormholeCodeTest, AcceptedCodes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  7-Guitar-REVENGE \t", "7-guitar-revenge"},
      {"7-a-b", "7-a-b"},
      {"12-a-b-c-d-e-f-g-h-i-j", "12-a-b-c-d-e-f-g-h-i-j"},
      {"12-a-b-c-d-e-f-g-h-i-j-k", std::nullopt},
      {"7-guitar", std::nullopt},
      {"guitar-revenge-moon", std::nullopt},
      {"7-gitärre-rache", std::nullopt},
      {"7--a-b", std::nullopt},
      {"7-a-b-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(acceptedWormholeCode(code), want) << code;
}

TEST_F(DialogFixture, WormholeReceiveFollowsTheCodeAndSendStartsAtOnce) {
  // The count of 0 goes with receiving, where nothing is selected.
  auto receive = spawnInto(io, dialogs.wormholeStart("local", "/home/user", false, 0));
  settle();
  EXPECT_TRUE(ui.log().hasText("Wormhole empfangen · Lokal"));
  EXPECT_TRUE(ui.log().hasText("Empfangsordner:"));
  EXPECT_TRUE(ui.log().hasText("/home/user"));
  EXPECT_TRUE(ui.log().hasText("Nummer-Wort-Wort-Wort"));
  EXPECT_FALSE(ui.item("wormhole-start").enabled);
  // The field has the focus from the start.
  ui.typeText(" 7-Guitar");
  // Trimmed and lower-cased this is "7-guitar", one word short of a code, so the button stays
  // disabled until the next part is typed.
  EXPECT_FALSE(ui.item("wormhole-start").enabled);
  ui.typeText("-Revenge ");
  EXPECT_TRUE(ui.item("wormhole-start").enabled);
  EXPECT_EQ(ui.item("wormhole-start").label, "Empfangen");
  ui.click("wormhole-verify");
  ui.click("wormhole-start");
  settle();
  ASSERT_TRUE(receive->has_value() && receive->value().has_value());
  // The answer carries the accepted form of the code, not the typed " 7-Guitar-Revenge " with its
  // blanks and capitals.
  EXPECT_EQ(Written(*receive->value()), (Json{{"verify", true}, {"code", "7-guitar-revenge"}}));

  auto send = spawnInto(io, dialogs.wormholeStart("remote", "/x", true, 3));
  settle();
  EXPECT_TRUE(ui.log().hasText("Wormhole senden · Remote"));
  EXPECT_TRUE(ui.log().hasText(
      "3 ausgewählte Dateien/Ordner werden an die Person mit deinem Code übertragen. Bei "
      "Mehrfachauswahl entsteht der Ordner „Tarnwick-Auswahl“."));
  EXPECT_FALSE(ui.has("wormhole-code"));
  ui.click("wormhole-start");
  settle();
  ASSERT_TRUE(send->has_value() && send->value().has_value());
  // A send leaves the code out altogether; the comparison of the whole object would fail on an
  // empty "code" as well.
  EXPECT_EQ(Written(*send->value()), (Json{{"verify", false}}));

  auto cancelled = spawnInto(io, dialogs.wormholeStart("local", "/x", true, 1));
  settle();
  ui.click("wormhole-cancel");
  settle();
  ASSERT_TRUE(cancelled->has_value());
  // Cancel ends like a dismissal, without arguments, so the caller has no transfer to start.
  EXPECT_FALSE(cancelled->value().has_value());
}

TEST_F(DialogFixture, MountDialogAnswers) {
  const fileapi::Share one{.id = "s1", .name = "Projekte"};
  const fileapi::Share two{.id = "s2", .name = "Fotos"};
  const fileapi::Share three{.id = "s3", .name = "Musik"};
  // One share: a field that cannot be changed, and its id in the answer.
  auto single = spawnInto(io, dialogs.nativeMount({one}, "TW Linux", WebDAVMountMode::readOnly));
  settle();
  EXPECT_TRUE(ui.log().hasText("Remote-Laufwerk einbinden"));
  EXPECT_TRUE(ui.has("webdav-single-share"));
  EXPECT_FALSE(ui.has("webdav-share"));
  EXPECT_TRUE(ui.has("webdav-mac-read-caution"));
  EXPECT_FALSE(ui.has("webdav-write-consent"));
  EXPECT_EQ(ui.item("webdav-confirm-mount").label, "Schreibgeschützt einbinden");
  ui.click("webdav-confirm-mount");
  settle();
  ASSERT_TRUE(single->has_value() && single->value().has_value());
  // Read-only mounting asks for no consent, and the answer says so with "confirmed" false instead
  // of omitting the field.
  EXPECT_EQ(Written(*single->value()),
            (Json{{"share", "s1"}, {"name", "TW Linux"}, {"mode", "ro"}, {"confirmed", false}}));

  // Three shares, read-write: the first share, and no confirming before the consent.
  auto rw = spawnInto(
      io, dialogs.nativeMount({one, two, three}, "  Daten  ", WebDAVMountMode::readWrite));
  settle();
  EXPECT_TRUE(ui.has("webdav-share"));
  EXPECT_EQ(ui.item("webdav-share").label, "Projekte");
  EXPECT_FALSE(ui.item("webdav-confirm-mount").enabled);
  ui.click("webdav-write-consent");
  EXPECT_TRUE(ui.item("webdav-confirm-mount").enabled);
  // The second click takes the consent back and must disable the button again; the third leaves it
  // given for the confirmation.
  ui.click("webdav-write-consent");
  EXPECT_FALSE(ui.item("webdav-confirm-mount").enabled);
  ui.click("webdav-write-consent");
  ui.click("webdav-confirm-mount");
  settle();
  ASSERT_TRUE(rw->has_value() && rw->value().has_value());
  // Here the name's surrounding blanks are gone and "confirmed" reflects the ticked consent. The
  // share is the first in the list, as no other was chosen.
  EXPECT_EQ(Written(*rw->value()),
            (Json{{"share", "s1"}, {"name", "Daten"}, {"mode", "rw"}, {"confirmed", true}}));

  // A blank name keeps the dialog open; another share can be chosen.
  auto blank = spawnInto(io, dialogs.nativeMount({one, two}, "   ", WebDAVMountMode::readOnly));
  settle();
  ui.click("webdav-confirm-mount");
  settle();
  // The press gave no answer, so the command is still waiting on the same dialog, which the steps
  // below go on to complete.
  EXPECT_FALSE(blank->has_value());
  EXPECT_TRUE(dialogs.anyOpen());
  ui.click("webdav-share");
  // The list ids count from zero, so 1 is the second share, "s2".
  ui.click("webdav-share-1");
  ui.click("webdav-name");
  // The field held three blanks before this. The exact comparison with "Fotos" below holds because
  // blanks around a name are trimmed.
  ui.typeText("Fotos");
  ui.click("webdav-confirm-mount");
  settle();
  ASSERT_TRUE(blank->has_value() && blank->value().has_value());
  EXPECT_EQ(blank->value()->share, "s2");
  EXPECT_EQ(blank->value()->name, "Fotos");
}

TEST_F(DialogFixture, TrashConfirmationClosesOnAClickBeside) {
  TrashConfirmation c{"In den Papierkorb verschieben?",
                      "8 ausgewählte Einträge auf dem lokalen Computer:",
                      {"/a", "/b"},
                      "… und 2 weitere",
                      "Wiederherstellung über den Papierkorb dieses Computers.",
                      "Abbrechen",
                      "In den Papierkorb"};
  auto yes = spawnInto(io, dialogs.confirmTrash(c));
  settle();
  EXPECT_TRUE(ui.log().hasText("… und 2 weitere"));
  ui.click("trash-confirm");
  settle();
  ASSERT_TRUE(yes->has_value());
  // This command returns a plain bool, so a single optional suffices: it is empty while the dialog
  // is open, then true for confirmed and false for any other way of closing.
  EXPECT_TRUE(yes->value());
  auto beside = spawnInto(io, dialogs.confirmTrash(c));
  settle();
  // A point near the window's top left corner, outside the dialog. The button is again held for a
  // frame and then released.
  ui.moveTo(ImVec2(3, 3));
  ImGui::GetIO().MouseDown[0] = true;
  ui.frame();
  ImGui::GetIO().MouseDown[0] = false;
  ui.frames(2);
  settle();
  ASSERT_TRUE(beside->has_value());
  EXPECT_FALSE(beside->value());
}

// The share dialog against a scripted file service.
class ShareDialogTest : public ::testing::Test {
 protected:
  // The status request is answered from the status field, so a test changes what the next reload
  // sees by assigning to it. Other methods need an entry in answers; without one they fail as
  // unknown.
  void SetUp() override {
    server = ScriptedApiServer::start([this](const Json& r) {
      std::lock_guard lock(mu);
      const std::string method = r.value("method", "");
      if (method == "webdavOwnerInfo") {
        if (failReloads) return ScriptedApiServer::error("Dateidienst antwortet nicht");
        return ScriptedApiServer::result(status);
      }
      if (answers.contains(method)) return answers[method];
      return ScriptedApiServer::error("unknown method");
    });
    FileApiOptions options;
    // The client's timers run on the fake clock, so they do not follow real time during a test.
    options.timers = &timers;
    auto made = runToEnd(io, HttpFileApi::fromConfig(server->connectionPath(), options));
    ASSERT_TRUE(made) << made.error().Message();
    api = *made;
    dialog = SourceShareDialog::create(io.get_executor(), api, "/home/user", [] {});
  }
  // The flag is set before the client closes, and the drain comes last so that handlers made ready
  // by the close run while the fixture's members still exist.
  void TearDown() override {
    dialog->gone = true;
    api->close();
    drain(io);
  }
  void run(asio::awaitable<void> op) {
    // The wrapper gives a void operation a value, whose arrival marks its end. The operation is
    // passed as a parameter and not captured: parameters are moved into the coroutine's frame,
    // whereas captures would die with the temporary lambda while the coroutine is still suspended.
    auto done = spawnInto(io, [](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    }(std::move(op)));
    ASSERT_TRUE(runUntil(io, [&] { return done->has_value(); }));
  }
  // A reply stays in place for every later request of that method until another call replaces it.
  void answer(const std::string& method, ScriptedApiServer::Reply reply) {
    std::lock_guard lock(mu);
    answers[method] = reply;
  }

  continuous::FakeClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  Timers timers{io.get_executor(), clock};
  std::mutex mu;
  Json status = {{"shares", {{{"id", "a1"}, {"name", "Projekte"}, {"writable", true}}}},
                 {"drives", Json::array()},
                 {"writeSupported", true}};
  bool failReloads = false;
  std::map<std::string, ScriptedApiServer::Reply> answers;
  // Declared after the mutex, status and answers that its handler uses, so it is destroyed before
  // them.
  std::unique_ptr<ScriptedApiServer> server;
  std::shared_ptr<HttpFileApi> api;
  std::shared_ptr<SourceShareDialog> dialog;
};

TEST_F(ShareDialogTest, GrantsAndRevokesAreCheckedAgainstTheirAnswers) {
  EXPECT_TRUE(dialog->busy);
  run(dialog->refresh());
  EXPECT_FALSE(dialog->busy);
  EXPECT_TRUE(dialog->statusConfirmed);
  ASSERT_EQ(dialog->shares.size(), 1u);
  // Only a confirmed status with consent and a path that is more than blanks grants.
  EXPECT_FALSE(dialog->canGrant());
  dialog->consent = true;
  dialog->setPath("   ");
  // Setting the path cleared the consent, so it is given again; otherwise the check below would
  // pass for the missing consent and not for the blank path.
  dialog->consent = true;
  EXPECT_FALSE(dialog->canGrant());
  dialog->setPath(" /home/user/Projekte ");
  EXPECT_FALSE(dialog->consent) << "editing the path clears the consent";
  dialog->consent = true;
  EXPECT_TRUE(dialog->canGrant());
  auto [method, args] = dialog->grantRequest();
  EXPECT_EQ(method, "readOnlyGrant");
  // Blanks count when deciding whether a path is empty, but the path itself is sent as typed, with
  // its outer blanks, since they can belong to a directory's name.
  EXPECT_EQ(treeOf(args), (Json{{"path", " /home/user/Projekte "}}));

  // A read-only grant answered as writable is not what was asked for.
  answer("readOnlyGrant", ScriptedApiServer::result({{"id", "b2"}, {"writable", true}}));
  run(dialog->mutate(method, args));
  EXPECT_EQ(dialog->errorText, "Freigabemodus wurde nicht bestätigt.");
  EXPECT_TRUE(dialog->statusConfirmed) << "the reload after the failure succeeded";
  EXPECT_FALSE(dialog->consent);
  EXPECT_FALSE(dialog->busy);
  // One request came from the first refresh and one from the reload that follows the failed grant.
  EXPECT_EQ(server->requests("webdavOwnerInfo").size(), 2u);

  // A read-write grant answered read-only, likewise.
  dialog->setAccessMode(WebDAVMountMode::readWrite);
  // The failed grant cleared the consent, so it is given again before the next request is built.
  // The path is still the one set above.
  dialog->consent = true;
  auto [rwMethod, rwArgs] = dialog->grantRequest();
  EXPECT_EQ(rwMethod, "readWriteGrant");
  EXPECT_EQ(treeOf(rwArgs)["confirmed"], true);
  answer("readWriteGrant", ScriptedApiServer::result({{"id", "b3"}, {"writable", false}}));
  run(dialog->mutate(rwMethod, rwArgs));
  EXPECT_EQ(dialog->errorText, "Freigabemodus wurde nicht bestätigt.");

  // A confirmed grant shows its notice.
  answer("readWriteGrant", ScriptedApiServer::result({{"id", "b3"}, {"writable", true}}));
  // Sends the arguments built earlier once more; just the scripted answer differs, so the success
  // comes from the answer's "writable" matching the requested mode.
  run(dialog->mutate(rwMethod, rwArgs));
  EXPECT_EQ(dialog->errorText, std::nullopt);
  EXPECT_EQ(dialog->noticeText,
            "Dieser lokale Bereich ist für die verbundene Gegenstelle freigegeben.");

  // A revoke whose answer does not say revoked.
  answer("readOnlyRevoke", ScriptedApiServer::result({{"revoked", false}}));
  run(dialog->mutate("readOnlyRevoke", rawOf({{"share", "a1"}})));
  EXPECT_EQ(dialog->errorText, "Widerruf wurde nicht bestätigt.");
  // The failure also removes the notice of the earlier grant, so success and error are not shown
  // together.
  EXPECT_EQ(dialog->noticeText, std::nullopt);

  // A failed revoke whose reload fails too: the status is unknown and nothing more is sent.
  failReloads = true;
  answer("readWriteRevoke", ScriptedApiServer::error("Freigabe ist nicht bekannt."));
  run(dialog->mutate("readWriteRevoke", rawOf({{"share", "a1"}})));
  // Both failures are reported: the revoke's own message first, then on a new line the hint that
  // the status is unknown.
  EXPECT_EQ(dialog->errorText,
            "Freigabe ist nicht bekannt.\nDer aktuelle Freigabestatus ist unbekannt. Bitte mit "
            "„Aktualisieren“ erneut prüfen.");
  EXPECT_FALSE(dialog->statusConfirmed);
  // Counted before a second attempt with the same arguments. An unchanged count shows that mutate
  // sends nothing while the status is unconfirmed.
  const size_t sent = server->requests("readWriteRevoke").size();
  run(dialog->mutate("readWriteRevoke", rawOf({{"share", "a1"}})));
  EXPECT_EQ(server->requests("readWriteRevoke").size(), sent);
}

TEST_F(ShareDialogTest, StatusDecidesWhatCanBeChosen) {
  status = {{"shares", Json::array()},
            {"drives", {"D:", "C:"}},
            {"driveSelectionSupported", true},
            {"writeSupported", true}};
  run(dialog->refresh());
  dialog->setDriveMode(true);
  dialog->toggleDrive("D:");
  dialog->toggleDrive("C:");
  dialog->consent = true;
  auto [method, args] = dialog->grantRequest();
  EXPECT_EQ(method, "readOnlyGrantDrives");
  EXPECT_EQ(treeOf(args)["drives"], (Json{"C:", "D:"})) << "sorted whatever the order of choice";
  // A drive that went away leaves the selection; without drive writes, read-only only.
  dialog->accessMode = WebDAVMountMode::readWrite;
  status["drives"] = {"C:"};
  run(dialog->refresh());
  EXPECT_EQ(dialog->selectedDrives, std::set<std::string>{"C:"});
  // The status still says writeSupported, but that alone does not keep read-write while drives are
  // chosen, so the refresh sets the mode back.
  EXPECT_EQ(dialog->accessMode, WebDAVMountMode::readOnly);
  // A status without writeSupported offers no writes, and the pane shows the note.
  status = {{"shares", Json::array()}};
  run(dialog->refresh());
  // The new status no longer offers drive selection, so the refresh leaves drive mode by itself.
  EXPECT_FALSE(dialog->driveMode);
  // Draws the dialog's content directly, without the window host. The UI is a local, so it is gone
  // before TearDown touches the dialog its callback draws.
  HeadlessUi ui([&] { dialog->drawFrame(); });
  ui.frames(2);
  EXPECT_FALSE(ui.item("source-mode-rw").enabled);
  EXPECT_TRUE(ui.log().hasText("Schreibfreigaben für diesen Quelltyp sind noch nicht verfügbar."));
  EXPECT_TRUE(ui.log().hasText("Keine Freigaben vorhanden."));
  EXPECT_FALSE(ui.item("source-grant-confirm").enabled);
}

TEST_F(ShareDialogTest, AServiceThatDoesNotAnswerLeavesTheControlsDisabled) {
  failReloads = true;
  run(dialog->refresh());
  EXPECT_EQ(dialog->errorText, "Dateidienst antwortet nicht");
  EXPECT_FALSE(dialog->statusConfirmed);
  HeadlessUi ui([&] { dialog->drawFrame(); });
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("Freigabestatus derzeit nicht bestätigt."));
  EXPECT_EQ(ui.item("source-grant-error").label, "Dateidienst antwortet nicht");
  EXPECT_FALSE(ui.item("source-grant-confirm").enabled);
  // The server does have share "a1", but no status has been read yet, so there is no row to
  // revoke.
  EXPECT_FALSE(ui.has("source-revoke-a1"));
  failReloads = false;
  ui.click("source-refresh");
  // The click starts the refresh inside the dialog and hands the test nothing to await, so the
  // test waits for its state: a confirmed status and no operation still running.
  ASSERT_TRUE(runUntil(io, [&] { return dialog->statusConfirmed && !dialog->busy; }));
  // The log shows what was drawn last, so new frames are needed before the refreshed controls can
  // be checked.
  ui.frames(2);
  EXPECT_TRUE(ui.item("source-revoke-a1").enabled);
  // A writable share has two revoke buttons, one for the share and one for its write access.
  EXPECT_TRUE(ui.item("source-revoke-write-a1").enabled);
}

}  // namespace
}  // namespace tw_file_explorer
