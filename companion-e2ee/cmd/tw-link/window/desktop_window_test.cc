/*
 * Drives the window model through its actions and checks the controls, the fake owner's recorded
 * starts and saves, and the drawn items. The fixture's open() builds and starts a window, c()
 * gives its controls, and settle() carries pending tasks and posted work through to the end. Until
 * then an attempt stays pending, which lets a test act in the middle of one. Some tests click
 * through a headless view, one uses real Wormhole peers, and one runs the watcher on a second
 * thread.
 */
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/window/window_app.h"
#include "companion-e2ee/cmd/tw-link/window/window_owner.h"
#include "companion-e2ee/cmd/tw-link/window/window_test_fixture.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/invitation.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/wormhole/peers.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using DesktopWindowTest = WindowTest;

// Leaves `mobile` at its default, which the LAN test sees as a companion. The `valid` callback
// accepts whatever time it is given, so expiry plays no part in tests that use this.
receivedInvitation companionInvitation(std::string route_mode, std::string address) {
  receivedInvitation invitation;
  invitation.routeMode = std::move(route_mode);
  invitation.address = std::move(address);
  invitation.id = "654321";
  const std::string password = "0123456789abcdef0123456789abcdef0123456789abcdef";
  invitation.password.assign(password.begin(), password.end());
  invitation.valid = [](continuous::WallTime) { return base::Ok(); };
  return invitation;
}

// Goes from the closed form inwards: the target appears once "manual" is open, and the route once
// "advanced" is open inside it. An absent item is therefore checked before the click that reveals
// it.
TEST_F(DesktopWindowTest, StartLayoutAsDrawn) {
  open([](desktopWindowOptions& o) { o.prefillComputerID = "987654321"; });
  auto ui = headless();
  ui->frame();
  EXPECT_EQ(ui->item("check-updates").label, "Nach Updates suchen");
  EXPECT_FALSE(*ui->item("check-updates").checked);
  EXPECT_FALSE(ui->has("update"));
  EXPECT_TRUE(ui->log().hasText("Mit Wormhole-Code verbinden"));
  EXPECT_EQ(ui->item("wormhole-code").tooltip, "Wormhole-Code von Mobile oder Companion");
  EXPECT_FALSE(*ui->item("manual").checked);
  EXPECT_FALSE(ui->has("target:Smartphone"));
  EXPECT_TRUE(ui->item("connect").enabled);
  EXPECT_FALSE(ui->has("cancel"));
  EXPECT_TRUE(ui->log().hasText("Sitzungen"));
  EXPECT_EQ(ui->item("status").label, "Nicht verbunden");

  ASSERT_TRUE(ui->click("manual"));
  EXPECT_TRUE(*ui->item("target:Smartphone").checked);
  EXPECT_FALSE(*ui->item("target:Zielrechner").checked);
  EXPECT_EQ(ui->item("id").text, "987654321");
  EXPECT_EQ(ui->item("password").tooltip, "Passwort");
  EXPECT_FALSE(*ui->item("advanced").checked);
  ASSERT_TRUE(ui->click("advanced"));
  EXPECT_TRUE(*ui->item("route:Relay").checked);
  EXPECT_TRUE(ui->log().hasText("TW Link 1.2.3"));
  // The address entry belongs to the LAN route, so it must be missing while Relay is selected.
  EXPECT_FALSE(ui->has("lan-address"));

  // The person's clicks reach the model: LAN shows the LAN entries with the default port.
  ASSERT_TRUE(ui->click("target:Zielrechner"));
  ASSERT_TRUE(ui->click("route:LAN"));
  EXPECT_EQ(ui->item("lan-port").text, "47641");
  EXPECT_EQ(c().target, "Zielrechner");
}

// The prefill selects the target alone; the route entries still come from the fixture's saved
// relay settings.
TEST_F(DesktopWindowTest, CompanionPrefillChoosesZielrechner) {
  open([](desktopWindowOptions& o) { o.prefillEndpointType = "companion"; });
  EXPECT_EQ(c().target, "Zielrechner");
  EXPECT_EQ(c().routeHost, "relay.example");
  EXPECT_EQ(c().routePort, "7443");
}

// Follows the two entries through each kind of change. The LAN pair starts as an empty host with
// port 47641, and once edited it must return unchanged after a detour through the relay.
TEST_F(DesktopWindowTest, RouteSwapKeepsBothPairs) {
  open();
  window->chooseTarget("Zielrechner");
  window->chooseRoute("LAN");
  EXPECT_TRUE(c().lanVisible);
  EXPECT_EQ(c().routeHost, "");
  EXPECT_EQ(c().routePort, "47641");
  c().routeHost = "192.168.1.5";
  c().routePort = "47000";
  window->chooseRoute("Relay");
  EXPECT_FALSE(c().lanVisible);
  EXPECT_EQ(c().routeHost, "relay.example");
  EXPECT_EQ(c().routePort, "7443");
  window->chooseRoute("LAN");
  EXPECT_EQ(c().routeHost, "192.168.1.5");
  EXPECT_EQ(c().routePort, "47000");

  // Between the relay and a prepared route the entries hold the relay's texts, which never
  // become the LAN's.
  window->chooseRoute("Relay");
  // chooseRoute accepts only offered routes, so the test has to add the prepared one before
  // choosing it.
  c().routes.emplace_back("Vorbereitete LAN-Verbindung");
  window->chooseRoute("Vorbereitete LAN-Verbindung");
  EXPECT_EQ(c().routeHost, "relay.example");
  // If leaving the prepared route had stored the entries as the LAN's, "relay.example" would show
  // up here.
  window->chooseRoute("LAN");
  EXPECT_EQ(c().routeHost, "192.168.1.5");

  // A Smartphone is never reached on the direct LAN: the route falls back to the relay's.
  window->chooseTarget("Smartphone");
  EXPECT_EQ(c().route, "Relay");
  EXPECT_FALSE(c().lanVisible);
  EXPECT_EQ(c().routeHost, "relay.example");
}

// The password and code are filled in beforehand so that the test can see the prefill empty them.
TEST_F(DesktopWindowTest, PrefillForAWaitingAgent) {
  open();
  c().password = kPassword;
  c().wormholeCode = "7-abacus-zoom-zen";
  window->nativePrefillConnection("relay.ignored:1", "mobile", kComputerID);
  EXPECT_EQ(c().status, "Nicht verbunden") << "a prefill is posted, not applied at once";
  // The hook has only queued its closure; draining here stands for the frame loop and applies it.
  window->queue().drain();
  EXPECT_EQ(c().status, "Ein Agent wartet auf die Verbindung zu ID 123456789.");
  EXPECT_EQ(c().target, "Smartphone");
  EXPECT_EQ(c().id, kComputerID);
  EXPECT_EQ(c().password, "");
  EXPECT_EQ(c().wormholeCode, "");
  EXPECT_EQ(c().routes, (std::vector<std::string>{"Relay", "LAN"}));
  EXPECT_TRUE(c().shown);
  EXPECT_TRUE(c().focusRequested);
  EXPECT_EQ(c().routeHost, "relay.example") << "the prefill's relay is ignored";
}

// The descriptor bytes mark the request as the owner's prepared one: a request built from the ID
// and password would not carry them.
TEST_F(DesktopWindowTest, PreparedLANClaimStartsItsOwnRequest) {
  owner->preparedType = "mobile";
  owner->preparedID = kComputerID;
  guiLaunchRequest prepared;
  prepared.EndpointType = "mobile";
  prepared.Descriptor = {1, 2, 3};
  owner->preparedRequest = prepared;
  open();
  window->nativePrefillConnection("", "mobile", kComputerID);
  window->queue().drain();
  EXPECT_EQ(c().routes, (std::vector<std::string>{"Relay", "LAN", "Vorbereitete LAN-Verbindung"}));
  EXPECT_EQ(c().route, "Vorbereitete LAN-Verbindung");
  EXPECT_EQ(c().status, "LAN-Verbindung zum Smartphone vorbereitet. Bitte das Passwort eingeben.");

  c().password = kPassword;
  window->pressConnect();
  settle();
  ASSERT_EQ(owner->starts.size(), 1u);
  EXPECT_EQ(owner->starts[0].Descriptor, (base::Bytes{1, 2, 3}));
  // The owner is asked exactly once, with the type and ID that the prefill put into the form.
  EXPECT_EQ(owner->preparedAsks, (std::vector<std::string>{"mobile 123456789"}));
  // A prepared connection is still a manual one, so the settings are saved before the start, with
  // the relay host unchanged.
  EXPECT_EQ(owner->saves.size(), 1u);
  EXPECT_EQ(owner->saves[0].Host, "relay.example") << "the relay settings stay as saved";

  // A later prefill without a prepared route drops the third choice again.
  window->nativePrefillConnection("", "companion", "111222333");
  window->queue().drain();
  // From the prepared route the prefill goes back to Relay, since the rebuilt list no longer
  // offers the prepared choice.
  EXPECT_EQ(c().routes, (std::vector<std::string>{"Relay", "LAN"}));
  EXPECT_EQ(c().route, "Relay");
}

TEST_F(DesktopWindowTest, OneAttemptAtATime) {
  open();
  c().id = kComputerID;
  c().password = kPassword;
  window->pressConnect();
  EXPECT_EQ(c().status, "Verbindung wird hergestellt …");
  EXPECT_FALSE(c().connectEnabled);
  EXPECT_TRUE(c().cancelVisible);
  EXPECT_EQ(c().password, "") << "the password entry empties as the attempt starts";
  // Fills the entry again so that a refused press can be told from an accepted one, which would
  // empty it.
  c().password = kPassword;
  window->pressConnect();
  EXPECT_EQ(tasks.pending(), 1u) << "a second press while an attempt runs does nothing";
  settle();
  ASSERT_EQ(owner->starts.size(), 1u);
  EXPECT_EQ(owner->starts[0].ComputerID, kComputerID);
  // The entry was emptied at the press, so this shows that the attempt kept its own copy of the
  // password.
  EXPECT_EQ(base::AsText(owner->starts[0].Password), kPassword);
  // A connection by ID carries no relay address in its request, although the form holds a relay
  // host.
  EXPECT_EQ(owner->starts[0].RelayAddress, "");
  EXPECT_TRUE(c().connectEnabled);
  EXPECT_FALSE(c().cancelVisible);

  // A start made for an agent keeps the window's own from starting.
  owner->snapshot.Starting = true;
  window->pressConnect();
  EXPECT_EQ(tasks.pending(), 0u);
  settle();
  EXPECT_EQ(owner->starts.size(), 1u);
  // This is the password typed before the second press; it has outlasted both refused presses.
  EXPECT_EQ(c().password, kPassword) << "nothing was taken from the form";
}

// Each way an attempt ends, as the status line shows it.
TEST_F(DesktopWindowTest, AttemptStatusLines) {
  const base::Error transport = newGUILaunchFailure("version", base::Error("release refused"));
  struct Row {
    const char* name;
    std::function<void(WindowTest&)> setup;
    std::string status;
  } rows[] = {
      {"started",
       [](WindowTest& t) {
         // The session is added to the owner's snapshot during the start, so the render after the
         // attempt finds one active connection and counts it.
         t.owner->onStart = [&t](const base::Context&, const guiLaunchRequest&) {
           guiSessionView started;
           started.fields.ID = "new";
           started.fields.Endpoint = "mobile:123456789";
           t.owner->snapshot.Active.push_back(started);
           return base::Ok();
         };
       },
       "1 Verbindung aktiv"},
      {"cancel pressed",
       [](WindowTest& t) {
         // The setup presses connect itself. The loop's own press then finds the semaphore taken
         // and does nothing, so the cancelled attempt is the one that settles.
         t.window->pressConnect();
         t.window->pressCancel();
         EXPECT_EQ(t.c().status, "Verbindung wird abgebrochen …");
         EXPECT_FALSE(t.c().cancelEnabled);
       },
       "Verbindungsaufbau abgebrochen."},
      {"start cancelled",
       [](WindowTest& t) {
         t.owner->onStart = [](const base::Context&, const guiLaunchRequest&) {
           // The cancellation is wrapped in another error, so the status depends on base::Is
           // looking through the wrapping and not on the attempt's context, which is still live.
           return base::Status(base::Fail(base::Wrap("start: %w", base::ErrCanceled)));
         };
       },
       "Verbindungsaufbau abgebrochen."},
      {"Wormhole code not received",
       [](WindowTest& t) { t.c().wormholeCode = " 7-abacus-zoom-zen "; },
       "Wormhole-Code ungültig, abgelaufen oder derzeit nicht erreichbar. Die manuelle "
       "Verbindung bleibt möglich."},
      {"invitation address without port",
       [](WindowTest& t) {
         t.c().wormholeCode = "7-abacus-zoom-zen";
         t.invitations->code = "7-abacus-zoom-zen";
         // "host" has no port, so the invitation is received but splitting its address fails.
         t.invitations->invitation = companionInvitation("relay_password_private", "host");
       },
       "Wormhole-Verbindungsdaten ungültig."},
      {"short password", [](WindowTest& t) { t.c().password = "short"; },
       "Das Passwort ist zu kurz (mindestens 8 Zeichen)."},
      {"no ID", [](WindowTest& t) { t.c().id = ""; }, "Bitte Ziel, ID und Passwort prüfen."},
      {"LAN for a Smartphone",
       [](WindowTest& t) {
         t.window->chooseTarget("Zielrechner");
         t.window->chooseRoute("LAN");
         // Choosing the Smartphone puts the route back to Relay, and the next line selects LAN
         // again. With an address filled in, the request itself is valid and the later target
         // check refuses it.
         t.window->chooseTarget("Smartphone");
         t.window->chooseRoute("LAN");
         t.c().routeHost = "192.168.1.5";
       },
       "Direktes LAN ist für Zielrechner vorgesehen."},
      {"LAN without address",
       [](WindowTest& t) {
         // The target is still a Smartphone, but the empty host fails earlier, while the request
         // is being built, so the general validation text appears.
         t.window->chooseRoute("LAN");
         t.c().routeHost = "";
       },
       "Bitte Ziel, ID und Passwort prüfen."},
      {"settings not saved", [](WindowTest& t) { t.owner->failSave = true; },
       "Relay-Einstellungen konnten nicht sicher gespeichert werden."},
      {"start failed",
       [transport](WindowTest& t) {
         t.owner->onStart = [transport](const base::Context&, const guiLaunchRequest&) {
           return base::Status(base::Fail(transport));
         };
       },
       "Die Produktversion der Gegenstelle ist für diese Verbindung nicht zugelassen."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new owner, receiver and window for each row keep one row's sessions, failures or callbacks
    // out of the next. They are replaced before open(), so that the new window is built with them.
    owner = std::make_shared<fakeWindowOwner>();
    owner->saved.Host = "relay.example";
    owner->saved.Port = 7443;
    invitations = std::make_shared<fakeInvitations>();
    open();
    c().id = kComputerID;
    c().password = kPassword;
    // Runs after the valid defaults are in place, so that a row can override them.
    row.setup(*this);
    window->pressConnect();
    settle();
    EXPECT_EQ(c().status, row.status);
    EXPECT_TRUE(c().connectEnabled);
    EXPECT_FALSE(c().cancelVisible);
  }
}

TEST_F(DesktopWindowTest, UnreceivedCodeLeavesOnlyAChangedEntry) {
  open();
  c().wormholeCode = "7-abacus-zoom-zen";
  window->pressConnect();
  // The task has already copied the first code. When its receive fails, the entry no longer
  // matches and must be kept.
  c().wormholeCode = "8-other-code-here";  // typed while the receive ran
  settle();
  EXPECT_EQ(c().wormholeCode, "8-other-code-here");
  EXPECT_EQ(invitations->asked, (std::vector<std::string>{"7-abacus-zoom-zen"}));
}

TEST_F(DesktopWindowTest, LANInvitationStartsDirectlyAndSavesNothing) {
  invitations->code = "7-abacus-zoom-zen";
  invitations->invitation = companionInvitation("direct_lan_identity", "192.168.1.20:47641");
  invitations->verifierText = "ab12";
  open();
  c().wormholeCode = "7-abacus-zoom-zen";
  // This text must not reach the start: the invitation's password replaces it, as checked below.
  c().password = "typed but unused";
  window->pressConnect();
  settle();
  ASSERT_EQ(owner->starts.size(), 1u);
  const guiLaunchRequest& start = owner->starts[0];
  EXPECT_EQ(start.EndpointType, "companion");
  EXPECT_EQ(start.LANAddress, "192.168.1.20:47641");
  EXPECT_EQ(start.RelayAddress, "");
  // Marks a relay invitation only; the direct one is recognised by its LANAddress.
  EXPECT_FALSE(start.InvitationRoute);
  ASSERT_TRUE(start.InvitationValid);
  EXPECT_EQ(base::AsText(start.Password), "0123456789abcdef0123456789abcdef0123456789abcdef");
  // An invitation's address never becomes a saved setting, so no save may be recorded.
  EXPECT_TRUE(owner->saves.empty());
  EXPECT_EQ(c().target, "Zielrechner");
  EXPECT_EQ(c().id, "654321");
  EXPECT_EQ(c().wormholeCode, "");
  EXPECT_EQ(c().route, "Relay") << "the route choice is not changed";
  EXPECT_EQ(c().wormholeNote,
            "Optionaler Wormhole-Vergleichscode: ab12. Der TW-Sicherheitscode wird danach "
            "getrennt geprüft.");
}

// An IPv6 address is split into host and port and joined again for the request; the brackets must
// survive so that the final ":443" still reads as the port.
TEST_F(DesktopWindowTest, RelayInvitationKeepsItsRoute) {
  invitations->code = "7-abacus-zoom-zen";
  invitations->invitation = companionInvitation("relay_password_private", "[2001:db8::1]:443");
  open();
  c().wormholeCode = "7-abacus-zoom-zen";
  window->pressConnect();
  settle();
  ASSERT_EQ(owner->starts.size(), 1u);
  EXPECT_EQ(owner->starts[0].RelayAddress, "[2001:db8::1]:443");
  EXPECT_TRUE(owner->starts[0].InvitationRoute);
  EXPECT_TRUE(owner->saves.empty());
}

// Debian's wormhole client sends a Companion's LAN invitation through a mailbox server of our
// own; the window's receive takes it over.
TEST_F(DesktopWindowTest, LANInvitationThroughTheWormholeMailbox) {
  if (!wormholepeers::Available()) GTEST_SKIP() << "magic-wormhole peers are not installed";
  // mkdtemp writes the chosen name into this array, so it has to be a writable buffer and not a
  // string literal.
  char scratch[] = "/tmp/tw-window-wormhole-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  auto servers = wormholepeers::Servers::Start(scratch);
  ASSERT_TRUE(servers) << servers.error().Message();
  // The expiry is computed from the current time, ten minutes ahead, because a fixed date would
  // make the invitation expire.
  const std::string expires = base::FormatTimestamp(
      base::Timestamp::Of(continuous::SystemWallClock().Now() + std::chrono::minutes(10)));
  const std::string invitation =
      R"({"format":"tw-companion-wormhole-v2","companion_id":"654321",)"
      R"("address":"192.168.1.20:47641",)"
      R"("password":"0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("search":"direct_lan_identity","media_relay":{"status":"unavailable"},)"
      R"("expires_at":")" +
      expires + R"("})";
  // The person types this short display form; the sender gets the expanded code, and the window's
  // receiver has to arrive at the same one.
  const std::string display = "4321-abacus-zoom-zen";
  auto sender = wormholepeers::StartClient(
      **servers, scratch,
      {"--appid", cspwormhole::kCompanionAppID, "send", "--hide-progress", "--code",
       *cspwormhole::expandCode(display), "--text", invitation});
  ASSERT_TRUE(sender);
  open([&](desktopWindowOptions& o) {
    o.invitations = wormholeInvitations((*servers)->MailboxURL());
  });
  c().wormholeCode = display;
  window->pressConnect();
  settle();
  // Exit code 0 shows that the sender, too, regards the transfer as complete.
  EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
  ASSERT_EQ(owner->starts.size(), 1u) << c().status;
  EXPECT_EQ(owner->starts[0].LANAddress, "192.168.1.20:47641");
  EXPECT_FALSE(owner->starts[0].InvitationRoute);
  EXPECT_TRUE(owner->saves.empty());
  EXPECT_EQ(c().id, "654321");
  EXPECT_FALSE(c().wormholeNote.empty());
  // Destroys the servers before their scratch directory is removed.
  servers->reset();
  std::filesystem::remove_all(scratch);
}

// One window takes all rows in turn, so each result must fully replace the one before: the orange
// of "unknown" follows the red of "discouraged". The button needs both a state that offers an
// update and a URL.
TEST_F(DesktopWindowTest, UpdateIndicatorByStateAndFetchError) {
  const std::string failed = "Updateprüfung fehlgeschlagen; letzter gültiger Stand wird verwendet.";
  struct Row {
    std::string state;
    bool fetchError;
    std::string url;
    std::string text;  // empty: hidden
    rgba color;
    bool update;
  } rows[] = {
      {"current", false, "https://x.example/u", "", kWindowOrange, false},
      {"current", true, "https://x.example/u", failed, kWindowOrange, false},
      {"update_available", false, "https://x.example/u",
       "Eine neuere TW-Link-Version ist verfügbar.", kWindowOrange, true},
      {"update_available", true, "", failed + " Eine neuere TW-Link-Version ist verfügbar.",
       kWindowOrange, false},
      {"discouraged", false, "", "Diese TW-Link-Version soll nicht mehr verwendet werden.",
       kWindowRed, false},
      {"discouraged", true, "https://x.example/u",
       failed + " Diese TW-Link-Version soll nicht mehr verwendet werden.", kWindowRed, true},
      {"unknown", false, "https://x.example/u", "Updatezustand unbekannt.", kWindowOrange, false},
      {"unknown", true, "", failed, kWindowOrange, false},
      {"strange", false, "", "Updatezustand unbekannt.", kWindowOrange, false},
  };
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state + (row.fetchError ? " with fetch error" : ""));
    cspupdatepolicy::CheckResult result;
    result.decision.state = row.state;
    result.decision.latest_url = row.url;
    if (row.fetchError) result.fetch_error = base::Error("policy fetch failed");
    window->showUpdateResult(result);
    EXPECT_EQ(c().updateTextVisible, !row.text.empty());
    // While the text is hidden its content and colour do not matter, so they are compared for
    // visible rows only.
    if (!row.text.empty()) {
      EXPECT_EQ(c().updateText, row.text);
      EXPECT_EQ(c().updateColor, row.color);
    }
    EXPECT_EQ(c().updateButtonVisible, row.update);
  }
}

// Each result has a URL and so shows the button; the scheme is tested in pressUpdate. The two
// refused URLs leave no trace in `opened`, and the last one proves that opening works at all.
TEST_F(DesktopWindowTest, UpdateOpensOnlyHttps) {
  open();
  for (const char* url : {"http://x.example/u", "javascript:alert(1)", "https://x.example/u"}) {
    cspupdatepolicy::CheckResult result;
    result.decision.state = "update_available";
    result.decision.latest_url = url;
    window->showUpdateResult(result);
    window->pressUpdate();
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://x.example/u"}));
}

TEST_F(DesktopWindowTest, DiscouragedVersionAsksFirst) {
  open();
  cspupdatepolicy::CheckResult result;
  // The URL stays empty on purpose: the question before connecting depends on the state alone.
  result.decision.state = "discouraged";
  window->showUpdateResult(result);
  c().id = kComputerID;
  c().password = kPassword;
  window->pressConnect();
  ASSERT_EQ(c().dialogs.size(), 1u);
  // Refers into the dialogs vector, so it must not be used after the click below, which removes
  // the dialog.
  const windowDialog& ask = c().dialogs[0];
  EXPECT_EQ(ask.title, "TW Link aktualisieren");
  EXPECT_EQ(ask.text,
            "Diese TW-Link-Version wird nicht mehr empfohlen. Bitte aktualisiere vor der "
            "Verbindung.");
  EXPECT_EQ(ask.confirm, "Trotzdem verwenden");
  EXPECT_EQ(ask.dismiss, "Zurück");
  // The question comes before the attempt, so no task may exist while it is open.
  EXPECT_EQ(tasks.pending(), 0u);

  auto ui = headless();
  ui->frame();
  ASSERT_TRUE(ui->click("dialog:update:dismiss"));
  EXPECT_TRUE(c().dialogs.empty());
  EXPECT_EQ(tasks.pending(), 0u);
  EXPECT_EQ(c().password, kPassword) << "Zurück leaves the form untouched";
  EXPECT_EQ(c().status, "Nicht verbunden");

  // Dismissing the question is not remembered: a second press asks again, and this time the
  // confirmation starts the attempt.
  window->pressConnect();
  ASSERT_TRUE(ui->click("dialog:update:confirm"));
  settle();
  EXPECT_EQ(owner->starts.size(), 1u);

  // Unchecking the update check forgets the result, and with it the question.
  window->setCheckUpdates(false);
  EXPECT_FALSE(c().updateTextVisible);
  EXPECT_FALSE(owner->saved.CheckUpdates);
  // The confirmed attempt emptied the entry, so the next one needs the password again.
  c().password = kPassword;
  window->pressConnect();
  EXPECT_TRUE(c().dialogs.empty());
  settle();
  EXPECT_EQ(owner->starts.size(), 2u);
}

// Two windows with the setting on: the first has an update check and runs it once, the second has
// none and must not even create a task.
TEST_F(DesktopWindowTest, CheckedUpdatesRunTheCheckWithoutAContextNever) {
  owner->saved.CheckUpdates = true;
  int checks = 0;
  open([&](desktopWindowOptions& o) {
    o.updateCheck = [&](const base::Context&) {
      ++checks;
      cspupdatepolicy::CheckResult result;
      result.decision.state = "update_available";
      return result;
    };
  });
  EXPECT_TRUE(c().checkUpdatesEnabled);
  // The check is a task, so it runs here and not in open(); its result reaches the controls
  // through the queue.
  settle();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(c().updateText, "Eine neuere TW-Link-Version ist verfügbar.");

  owner = std::make_shared<fakeWindowOwner>();
  owner->saved.CheckUpdates = true;
  open();
  EXPECT_FALSE(c().checkUpdatesEnabled) << "without an update context the box is disabled";
  EXPECT_EQ(tasks.pending(), 0u);
}

TEST_F(DesktopWindowTest, WatcherRendersEachChange) {
  open();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  // The watcher blocks while it waits, so it gets its own thread and its own copy of the context.
  std::thread watcher([&, ctx = ctx] { window->watchRegistry(ctx); });
  // Publishing before the watcher has read its first revision would make the change count as
  // already seen, and nothing would be rendered.
  owner->waitForWatcher();
  linkRuntimeSnapshot next;
  guiSessionView session;
  session.fields.ID = "a";
  session.fields.Endpoint = "mobile:123456789";
  next.Active.push_back(session);
  owner->publish(next);
  // The render is posted from the watcher's thread, so the test waits for it; an immediate drain
  // could find the queue still empty.
  window->queue().waitPosted();
  window->queue().drain();
  EXPECT_EQ(c().status, "1 Verbindung aktiv");
  EXPECT_EQ(c().rows.size(), 1u);
  window->raiseShutdown();
  // Ends the context that the watcher's wait was given, so that the join below can finish. The
  // thread must be joined before the locals it uses go away.
  stop();
  watcher.join();
}

// What `gui` refuses before it looks for an owner or a display.
TEST_F(DesktopWindowTest, GuiCommandRefusals) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"extra"}, "native GUI received unsupported arguments"},
      {{"--store", "/tmp/x", "extra"}, "native GUI received unsupported arguments"},
      {{"--relay", "relay.example:7443"},
       "ID login uses the target route from Registry; no Relay override is allowed"},
      {{"--endpoint-type", "companion", "--computer-id", "12345"},
       "canonical Registry Computer ID required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    base::StringWriter out;
    base::Status ran = nativeGUI(row.args, out);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Message(), row.error);
  }
}

}  // namespace
}  // namespace twlink
