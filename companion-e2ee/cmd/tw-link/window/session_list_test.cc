/*
 * Checks how the desktop window turns a runtime snapshot into status line, session rows, recent
 * entries and buttons. The early tests build a linkRuntimeSnapshot with the helpers, pass it
 * straight to render() and read the result back through c(). The last two put the snapshot into
 * the fake owner before open(), draw a headless frame and press buttons by "action:session". There
 * the status is read before or after settle(), which separates the text of the press from the text
 * of the outcome. Expected strings are the German texts a person sees.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "companion-e2ee/cmd/tw-link/gui/connection_form.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/window_test_fixture.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

const continuous::WallTime kStart = continuous::WallTime(1777629600s);  // 2026-05-01T10:00:00Z

class SessionListTest : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    // Local times in the rows are those of UTC here.
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it read earlier, so the changed TZ has to be loaded explicitly
    // before a row formats a time.
    tzset();
  }

  // The part of `endpoint` before the colon picks the wording: "mobile:123456789" reads as
  // Smartphone with that ID, "companion:987654321" as Zielrechner. Expiry is fixed at one hour
  // after kStart, whatever `started` is.
  static guiSessionView session(std::string id, std::string endpoint,
                                continuous::WallTime started = kStart) {
    guiSessionView view;
    view.fields.ID = std::move(id);
    view.fields.Endpoint = std::move(endpoint);
    view.fields.Transport = "relay";
    view.fields.ExpiresAt = "2026-05-01T11:00:00Z";
    view.StartedAt = started;
    return view;
  }

  // Fields other than Active keep their defaults; tests that need Starting or Recent set them on
  // the result.
  static linkRuntimeSnapshot with(std::vector<guiSessionView> active) {
    linkRuntimeSnapshot snapshot;
    snapshot.Active = std::move(active);
    return snapshot;
  }

  // Folds label, order and enabled state into one comparable list: a disabled "Agent arbeitet …"
  // becomes "Agent arbeitet … (aus)".
  static std::vector<std::string> labels(const sessionRow& row) {
    std::vector<std::string> out;
    for (const sessionButton& b : row.buttons) out.push_back(b.label + (b.enabled ? "" : " (aus)"));
    return out;
  }
};

TEST_F(SessionListTest, StatusLineByCountAndMessage) {
  open();
  EXPECT_EQ(c().status, "Nicht verbunden");
  EXPECT_TRUE(c().rows.empty());
  EXPECT_EQ(c().transportSummary, "");

  window->render(with({session("a", "mobile:123456789")}), "");
  EXPECT_EQ(c().status, "1 Verbindung aktiv");
  // Both sessions start at kStart, so the transport summary below lists them by ID, one line each:
  // a, then b.
  window->render(with({session("a", "mobile:123456789"), session("b", "companion:987654321")}),
                 "Companion direkt verbunden; Mobile bleibt verfügbar.");
  EXPECT_EQ(c().status,
            "2 Verbindungen aktiv · Companion direkt verbunden; Mobile bleibt verfügbar.");
  EXPECT_EQ(c().transportSummary, "Smartphone · Transport: relay\nZielrechner · Transport: relay");

  // A failure stays while no session is active, and only then.
  window->render(with({}), "Anmeldung fehlgeschlagen. Bitte ID und Passwort prüfen.");
  // An empty message does not wipe the failure text as long as no session has become active since.
  window->render(with({}), "");
  EXPECT_EQ(c().status, "Anmeldung fehlgeschlagen. Bitte ID und Passwort prüfen.");
  EXPECT_EQ(c().transportSummary, "");
  window->render(with({session("a", "mobile:123456789")}), "");
  EXPECT_EQ(c().status, "1 Verbindung aktiv");
  // The session in between has used up the failure: going back to zero sessions gives the neutral
  // text, not the old error.
  window->render(with({}), "");
  EXPECT_EQ(c().status, "Nicht verbunden");
}

TEST_F(SessionListTest, OrderByStartThenLocalID) {
  open();
  // c started a second earlier and leads; a and b tie, so the ID decides. The endpoint numbers run
  // the other way (333…, 222…, 111…), so sorting by input order or by endpoint would give the
  // reverse and fail.
  window->render(with({session("b", "mobile:111111111"), session("a", "mobile:222222222"),
                       session("c", "mobile:333333333", kStart - 1s)}),
                 "");
  // Fatal on purpose, as the lines after it index the rows.
  ASSERT_EQ(c().rows.size(), 3u);
  EXPECT_TRUE(c().rows[0].text.starts_with("Sitzung 1 · Smartphone: ID 333333333 · "));
  EXPECT_TRUE(c().rows[1].text.starts_with("Sitzung 2 · Smartphone: ID 222222222 · "));
  EXPECT_TRUE(c().rows[2].text.starts_with("Sitzung 3 · Smartphone: ID 111111111 · "));
}

TEST_F(SessionListTest, RowsOfBothKinds) {
  open();
  // "z" sorts after "m" as an ID but starts a second earlier, so its row comes first: the start
  // time outranks the ID.
  guiSessionView companion = session("z", "companion:987654321");
  // Without a colon and number the endpoint carries no ID, and the row says "ID unbekannt".
  guiSessionView mobile = session("m", "mobile");
  mobile.ComparisonCode = "12 34 56";
  mobile.StartedAt = kStart + 1s;
  // An expiry that is no timestamp is shown as it stands instead of being dropped or failing the
  // row.
  mobile.fields.ExpiresAt = "bald";
  window->render(with({companion, mobile}), "");
  ASSERT_EQ(c().rows.size(), 2u);
  const sessionRow& z = c().rows[0];
  EXPECT_EQ(z.text,
            "Sitzung 1 · Zielrechner: ID 987654321 · Status: verbunden · Fehler: keiner · "
            "verbunden seit 01.05.2026, 10:00:00 Uhr · gültig bis 01.05.2026, 11:00:00 Uhr");
  EXPECT_EQ(labels(z), (std::vector<std::string>{"Trennen"}));
  EXPECT_EQ(z.routeLine, "");
  const sessionRow& m = c().rows[1];
  EXPECT_EQ(m.text,
            "Sitzung 2 · Smartphone: ID unbekannt · Sicherer Kanal aufgebaut; Zugriff erst nach "
            "Freigabe am Smartphone · Kanal seit 01.05.2026, 10:00:01 Uhr · gültig bis bald");
  EXPECT_EQ(m.comparisonNote,
            "Sicherheitscode: mit dem Annahmedialog auf TW Mobile vergleichen. Bei Abweichung "
            "dort ablehnen.");
  EXPECT_EQ(m.comparisonCode, "12 34 56");
}

// The route state picks the line, but a route error replaces it. The last button follows the work
// in progress: running agent calls disable it as "Agent arbeitet …", else a handover disables it
// as "Übergabe läuft …", else it offers the handover. The "failed" case has one call and a
// handover at once and shows that the calls win. Available media adds three buttons after
// "Trennen".
TEST_F(SessionListTest, SmartphoneRouteLineAndHandoverButton) {
  struct Row {
    std::string state;
    std::string error;
    int64_t calls;
    bool handover;
    bool media;
    std::string line;
    std::vector<std::string> buttons;
  } rows[] = {
      {"connected",
       "",
       0,
       false,
       false,
       "Companion über Smartphone: verbunden.",
       {"Trennen", "An Companion übergeben"}},
      {"connecting",
       "",
       2,
       false,
       false,
       "Companion über Smartphone: Verbindung wird aufgebaut …",
       {"Trennen", "Agent arbeitet … (aus)"}},
      {"mobile_direct",
       "",
       0,
       true,
       true,
       "Companion über Smartphone: direkte Mobile-Verbindung aktiv.",
       {"Trennen", "Bild & Streaming", "Dateien", "Stream stoppen", "Übergabe läuft … (aus)"}},
      {"failed",
       "Companion nicht erreichbar.",
       1,
       true,
       false,
       "Companion nicht erreichbar.",
       {"Trennen", "Agent arbeitet … (aus)"}},
      {"",
       "",
       0,
       false,
       false,
       "Companion über Smartphone: noch nicht geprüft (Verbindung beim ersten Companion-Aufruf).",
       {"Trennen", "An Companion übergeben"}},
  };
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    guiSessionView mobile = session("m", "mobile:123456789");
    mobile.CompanionRouteState = row.state;
    mobile.CompanionRouteError = row.error;
    mobile.AgentCallsInFlight = row.calls;
    mobile.HandoverInProgress = row.handover;
    mobile.MediaAvailable = row.media;
    window->render(with({mobile}), "");
    // The one window is rendered again for each case under the same session ID, so the row must be
    // replaced, not added to.
    ASSERT_EQ(c().rows.size(), 1u);
    EXPECT_EQ(c().rows[0].routeLine, row.line);
    EXPECT_EQ(labels(c().rows[0]), row.buttons);
  }
}

TEST_F(SessionListTest, NewestThreeRecentWithTheirDots) {
  open();
  // Recent holds the newest first. The first three give grey, red, grey; the last three read
  // backwards would give red, red, grey, so the dots also prove which end is taken.
  const char* reasons[] = {"local_cancelled", "timeout",       "session_ended", "peer_closed",
                           "timeout",         "session_ended", "timeout",       "timeout"};
  linkRuntimeSnapshot snapshot;
  for (const char* reason : reasons) {
    snapshot.Recent.push_back({"mobile:123456789", "relay", "2026-05-01T09:00:00Z", reason});
  }
  window->render(snapshot, "");
  ASSERT_EQ(c().recent.size(), 3u);
  EXPECT_EQ(c().recent[0].dot, kWindowGrey);
  EXPECT_EQ(c().recent[1].dot, kWindowRed);
  EXPECT_EQ(c().recent[2].dot, kWindowGrey);
  EXPECT_EQ(c().recent[1].text, nativeRecentSessionLabel("mobile:123456789", "relay",
                                                         "2026-05-01T09:00:00Z", "timeout"));
  EXPECT_EQ(c().status, "Nicht verbunden");
}

TEST_F(SessionListTest, NothingRebuiltWhileAStartRuns) {
  open();
  window->render(with({session("a", "mobile:123456789")}), "");
  // This snapshot has no active session and one recent one, yet rows, recent list, summary and
  // status must stay as the previous render left them. Starting changes just the connect button.
  linkRuntimeSnapshot starting = with({});
  starting.Starting = true;
  starting.Recent.push_back({"mobile:1", "relay", "2026-05-01T09:00:00Z", "timeout"});
  window->render(starting, "");
  EXPECT_FALSE(c().connectEnabled);
  EXPECT_EQ(c().rows.size(), 1u);
  EXPECT_TRUE(c().recent.empty());
  EXPECT_EQ(c().transportSummary, "Smartphone · Transport: relay");
  EXPECT_EQ(c().status, "1 Verbindung aktiv");
}

TEST_F(SessionListTest, EachActionsOutcome) {
  struct Row {
    std::string button;
    bool fails;
    std::string during;  // straight after the press
    std::string outcome;
  } rows[] = {
      {"disconnect:a", false, "Verbindung wird getrennt …", "Verbindung wird getrennt …"},
      {"media:a", false, "Medienfenster wird geöffnet …",
       "Renderfenster geöffnet; Fenster schließen beendet den Stream nicht."},
      {"media:a", true, "Medienfenster wird geöffnet …",
       "Medienstart nicht möglich. Companion-Freigabe und Medienpaket prüfen; die "
       "Steuerverbindung bleibt bestehen."},
      {"files:a", false, "Dateifenster wird geöffnet …",
       "Dateifenster geöffnet; Schließen beendet laufende Übertragungen nicht."},
      {"files:a", true, "Dateifenster wird geöffnet …",
       "Dateifenster nicht verfügbar. Dateifreigabe und Paket prüfen; die Steuerverbindung "
       "bleibt bestehen."},
      {"stop:a", false, "1 Verbindung aktiv",
       "Video beendet; die Steuerverbindung bleibt bestehen."},
      {"handover:a", false, "Übergabe wird vorbereitet …",
       "1 Verbindung aktiv · Companion direkt verbunden; Mobile bleibt verfügbar."},
      {"handover:a", true, "Übergabe wird vorbereitet …",
       "1 Verbindung aktiv · Übergabe nicht abgeschlossen: companion unreachable. Bisherige "
       "Wartung bleibt nutzbar."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button + (row.fails ? " failing" : ""));
    // A fresh owner per case keeps recorded calls and preset failures from leaking into the next
    // one.
    owner = std::make_shared<fakeWindowOwner>();
    guiSessionView mobile = session("a", "mobile:123456789");
    mobile.MediaAvailable = true;
    owner->snapshot = with({mobile});
    // Media and file window both fail through mediaResult, and their texts leave its message out;
    // the handover text quotes the message of handoverResult.
    if (row.fails) {
      owner->mediaResult = base::Fail("media unavailable");
      owner->handoverResult = base::Fail("companion unreachable");
    }
    open();
    auto ui = headless();
    // Buttons exist for click() once a frame has drawn them.
    ui->frame();
    ASSERT_TRUE(ui->click(row.button));
    EXPECT_EQ(c().status, row.during);
    settle();
    EXPECT_EQ(c().status, row.outcome);
  }
  // The owner here is that of the last case, so the single entry is the failing handover: the
  // request reached the owner before it was refused.
  EXPECT_EQ(owner->handovers, (std::vector<std::string>{"a"}));
}

TEST_F(SessionListTest, ActionsReachTheirSession) {
  guiSessionView mobile = session("a", "mobile:123456789");
  mobile.MediaAvailable = true;
  owner->snapshot = with({mobile, session("b", "companion:987654321", kStart + 1s)});
  open();
  auto ui = headless();
  ui->frame();
  for (const char* button : {"disconnect:b", "media:a", "files:a", "stop:a"}) {
    ASSERT_TRUE(ui->click(button)) << button;
  }
  settle();
  EXPECT_EQ(owner->disconnects, (std::vector<std::string>{"b"}));
  // The flag tells the two windows apart: false for the media press, true for the files press, in
  // the order pressed.
  EXPECT_EQ(owner->mediaShown,
            (std::vector<std::pair<std::string, bool>>{{"a", false}, {"a", true}}));
  EXPECT_EQ(owner->videoStops, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(ui->has("handover:b")) << "a Zielrechner has no handover";
}

}  // namespace
}  // namespace twlink
