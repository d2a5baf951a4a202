#include "companion-e2ee/cmd/tw-link/gui/connection_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace twlink {
namespace {

base::ByteSpan bytes(const std::string& text) { return base::AsBytes(text); }

std::string text(const base::SecureBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The same password rule holds for both kinds of request; it is checked before any other field.
TEST(ConnectionFormModel, PasswordBoundsCountBytesAfterTrimming) {
  struct row {
    std::string password;
    const base::Error* refused;
  };
  const row rows[] = {
      {"1234567", &ErrPasswordTooShort},
      {"  \t1234567\n ", &ErrPasswordTooShort},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", nullptr},  // äöüß: four letters, eight bytes
      {std::string(1024, 'p'), nullptr},
      {" " + std::string(1024, 'p') + " ", nullptr},
      {std::string(1025, 'p'), &ErrPasswordTooLong},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.password.size());
    auto by_id = nativeIDConnectionRequest("mobile", "123456789", bytes(r.password), "/store");
    // Fields the password rule does not see are wrong here, so only the rule can refuse first.
    auto by_address = nativeConnectionRequest("relay..example", "0", "mobile", "",
                                              bytes(r.password), "/s", false);
    if (r.refused) {
      ASSERT_FALSE(by_id);
      EXPECT_TRUE(base::Is(by_id.error(), *r.refused)) << by_id.error().Message();
      ASSERT_FALSE(by_address);
      EXPECT_TRUE(base::Is(by_address.error(), *r.refused)) << by_address.error().Message();
    } else {
      ASSERT_TRUE(by_id) << by_id.error().Message();
      // The request carries the password as entered, white space included.
      EXPECT_EQ(text(by_id->Password), r.password);
      ASSERT_FALSE(by_address);
      EXPECT_TRUE(base::Is(by_address.error(), ErrConnectionFields));
    }
  }
}

TEST(ConnectionFormModel, IDLoginTakesOnlyRegistryComputerIDs) {
  struct row {
    std::string endpoint;
    std::string id;
    std::optional<std::string> accepted;
  };
  const row rows[] = {
      {"companion", "123 456 789", "123456789"}, {"mobile", " 987654321 ", "987654321"},
      {"mobile", "12345678", std::nullopt},      {"mobile", "012345678", std::nullopt},
      {"mobile", "123-456-789", std::nullopt},   {"mobile", "123  456 789", std::nullopt},
      {"Mobile", "123456789", std::nullopt},     {"", "123456789", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.endpoint + "/" + r.id);
    auto got = nativeIDConnectionRequest(r.endpoint, r.id, bytes("password1"), "/store");
    if (!r.accepted) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrConnectionFields));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ComputerID, *r.accepted);
    EXPECT_EQ(got->EndpointType, r.endpoint);
    EXPECT_EQ(got->StoreRoot, "/store");
    EXPECT_TRUE(got->RelayAddress.empty());
    EXPECT_FALSE(got->InvitationRoute);
  }
}

TEST(ConnectionFormModel, ExplicitAddressChecksHostPortAndIdentifier) {
  struct row {
    std::string host;
    std::string port;
    std::string id;
    std::optional<std::string> address;
  };
  const std::string id128(128, 'i');
  const row rows[] = {
      {" relay.example ", " 7443 ", "invite-1", "relay.example:7443"},
      {"::1", "7443", "invite-1", "[::1]:7443"},
      {"192.0.2.7", "080", "invite-1", "192.0.2.7:80"},
      {"relay.example", "1", id128, "relay.example:1"},
      {"relay.example", "0", "invite-1", std::nullopt},
      {"relay.example", "65536", "invite-1", std::nullopt},
      {"relay.example", "x", "invite-1", std::nullopt},
      {"relay.example", "", "invite-1", std::nullopt},
      {"https://relay.example", "7443", "invite-1", std::nullopt},
      {"relay..example", "7443", "invite-1", std::nullopt},
      {"-relay.example", "7443", "invite-1", std::nullopt},
      {"relay.example", "7443", id128 + "i", std::nullopt},
      {"relay.example", "7443", "invite 1", std::nullopt},
      {"relay.example", "7443", "", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host + " " + r.port + " " + std::to_string(r.id.size()));
    auto got = nativeConnectionRequest(r.host, r.port, "companion", r.id, bytes(" password1 "),
                                       "/store", true);
    if (!r.address) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrConnectionFields));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const guiLaunchRequest& request = got->request;
    EXPECT_EQ(request.RelayAddress, *r.address);
    EXPECT_EQ(request.ComputerID, r.id);
    EXPECT_EQ(request.EndpointType, "companion");
    EXPECT_EQ(text(request.Password), " password1 ");
    EXPECT_EQ(request.StoreRoot, "/store");
    // Nothing else: the caller decides the route (LAN or invitation) itself.
    EXPECT_TRUE(request.LANAddress.empty() && request.Descriptor.empty() &&
                request.AgentClaimID.empty() && request.SavedID.empty());
    EXPECT_FALSE(request.InvitationRoute || request.InvitationValid || request.Compare);
    EXPECT_EQ(got->settings.Version, 1);
    EXPECT_TRUE(got->settings.CheckUpdates);
    EXPECT_EQ(got->settings.Address(), *r.address);
  }
  EXPECT_FALSE(nativeConnectionRequest("relay.example", "7443", "Companion", "invite-1",
                                       bytes("password1"), "/store", false));
}

TEST(ConnectionFormModel, ValidationStatusNamesThePasswordBoundOrTheFields) {
  EXPECT_EQ(nativeConnectionValidationStatus(base::Wrap("form: %w", ErrPasswordTooShort)),
            "Das Passwort ist zu kurz (mindestens 8 Zeichen).");
  EXPECT_EQ(nativeConnectionValidationStatus(ErrPasswordTooLong),
            "Das Passwort ist zu lang (höchstens 1024 Zeichen).");
  EXPECT_EQ(nativeConnectionValidationStatus(ErrConnectionFields),
            "Bitte Ziel, ID und Passwort prüfen.");
  // Only the value counts, not a text that reads alike.
  EXPECT_EQ(nativeConnectionValidationStatus(base::Error("password too short")),
            "Bitte Ziel, ID und Passwort prüfen.");
}

class RecentSessionLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(RecentSessionLabel, EveryReasonReadsAsItsRow) {
  constexpr std::string_view kPrefix = "Zielrechner: ID 123456789 · 05.03.2026, 14:07:09 Uhr · ";
  const std::pair<std::string, std::string> rows[] = {
      {"", "Nicht verbunden."},
      {"timeout", "Verbindung unerwartet beendet: Zeitüberschreitung (timeout)."},
      {"peer_closed",
       "Verbindung unerwartet beendet: Die Gegenstelle oder der Transport hat den Kanal "
       "geschlossen (peer_closed)."},
      {"connection_closed",
       "Verbindung unerwartet beendet: Die Gegenstelle oder der Transport hat den Kanal "
       "geschlossen (connection_closed)."},
      {"session_ended", "Sitzung beendet."},
      {"local_cancelled", "Sitzung beendet."},
      {"local_disconnect", "Sitzung beendet."},
      {"connection_reset",
       "Verbindung unerwartet beendet: Die Netzwerkverbindung wurde zurückgesetzt "
       "(connection_reset)."},
      {"identity_rejected",
       "Verbindung wegen einer fehlgeschlagenen Sicherheitsprüfung beendet (identity_rejected)."},
      {"authentication_failed",
       "Verbindung wegen einer fehlgeschlagenen Sicherheitsprüfung beendet "
       "(authentication_failed)."},
      {"relay_unavailable",
       "Verbindung unerwartet beendet: Relay oder Gegenstelle nicht mehr erreichbar "
       "(relay_unavailable)."},
      {"endpoint_unavailable",
       "Verbindung unerwartet beendet: Relay oder Gegenstelle nicht mehr erreichbar "
       "(endpoint_unavailable)."},
      {"registry_unavailable",
       "Verbindung konnte wegen einer vorübergehend nicht erreichbaren Identitätsprüfung nicht "
       "fortgesetzt werden."},
      {"Timeout", "Verbindung unerwartet beendet; genauer Grund noch nicht bekannt (Timeout)."},
      {"brownout", "Verbindung unerwartet beendet; genauer Grund noch nicht bekannt (brownout)."},
  };
  for (const auto& [reason, text] : rows) {
    EXPECT_EQ(nativeRecentSessionLabel("companion:123456789", "opaque_framed_relay_v2",
                                       "2026-03-05T13:07:09Z", reason),
              std::string(kPrefix) + text);
  }
}

TEST_F(RecentSessionLabel, KindIDAndTimeFollowTheEndpointAndZone) {
  struct row {
    std::string endpoint;
    std::string ended;
    std::string label;
  };
  const row rows[] = {
      // Summer time, and an end time written with an offset of its own.
      {"mobile:987654321", "2026-07-01T10:00:00Z",
       "Smartphone: ID 987654321 · 01.07.2026, 12:00:00 Uhr · Sitzung beendet."},
      {"companion:companion: 123456789 ", "2026-03-05T15:07:09+02:00",
       "Zielrechner: ID 123456789 · 05.03.2026, 14:07:09 Uhr · Sitzung beendet."},
      // Not longer than eight bytes, so not a Companion; no colon, so no ID.
      {"companio", "2026-03-05T13:07:09Z",
       "Smartphone: ID unbekannt · 05.03.2026, 14:07:09 Uhr · Sitzung beendet."},
      {"companion:123456789", "gestern", "Zielrechner: ID 123456789 · gestern · Sitzung beendet."},
      {"companion:123456789", "2026-03-05 13:07:09",
       "Zielrechner: ID 123456789 · 2026-03-05 13:07:09 · Sitzung beendet."},
  };
  for (const row& r : rows) {
    EXPECT_EQ(nativeRecentSessionLabel(r.endpoint, "relay", r.ended, "session_ended"), r.label);
  }
}

}  // namespace
}  // namespace twlink
