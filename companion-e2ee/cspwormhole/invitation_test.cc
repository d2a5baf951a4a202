/*
 * Tests invitations in two layers. The data tests edit a valid JSON record one field at a time and
 * check the error, the strict reading, the time budget and the refusals that come before any
 * exchange. The fixture tests run a real wormhole client as sender against local servers and
 * receive with the code under test. Wall time is a fixed value passed in and the continuous clock
 * is a fake one, so expiry is tested without waiting.
 */
#include "companion-e2ee/cspwormhole/invitation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "companion-e2ee/cspwormhole/code.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/wormhole/peers.h"

namespace cspwormhole {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::minutes;
using std::chrono::seconds;

const continuous::WallTime kNow = continuous::WallTime(seconds(1777629600));  // 2026-05-01T10:00Z

// Writes a time in the same text form that kInvitationTime reads.
std::string At(continuous::WallTime t) { return base::FormatTimestamp(base::Timestamp::Of(t)); }

// A valid Companion invitation that expires ten minutes after kNow. Tests change one thing in it,
// so a refusal can be put down to that change.
ordered_json CompanionJSON() {
  return {{"format", "tw-companion-wormhole-v2"},
          {"companion_id", "123456"},
          {"address", "192.0.2.7:4242"},
          {"password", "0123456789abcdef0123456789abcdef0123456789abcdef"},
          {"search", "relay_password_private"},
          {"media_relay", {{"status", "unavailable"}}},
          {"expires_at", At(kNow + minutes(10))}};
}

// The Mobile counterpart. Its bracketed IPv6 address also shows that colons inside the host do not
// confuse the port.
ordered_json MobileJSON() {
  return {{"format", "tw-mobile-wormhole-v1"},
          {"mobile_id", "123456789"},
          {"address", "[2001:db8::1]:443"},
          {"password", "abacus-123-zoom"},
          {"expires_at", At(kNow + minutes(10))}};
}

TEST(WormholeInvitationData, CompanionStructure) {
  // The pairs around each limit matter most: 4 digits against a letter in the ID, 47 characters
  // against a wrong character in the password, 15 minutes against one second more. They show which
  // faults get the general error and which a specific one.
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const base::Error* error;  // of Validate at kNow; null: valid
  } cases[] = {
      {"as sent", [](ordered_json&) {}, nullptr},
      {"other search", [](ordered_json& j) { j["search"] = "direct_lan_identity"; }, nullptr},
      {"bracketed IPv6", [](ordered_json& j) { j["address"] = "[::1]:65535"; }, nullptr},
      {"format", [](ordered_json& j) { j["format"] = "tw-companion-wormhole-v1"; },
       &ErrCompanionInvalid},
      {"4-digit ID", [](ordered_json& j) { j["companion_id"] = "1234"; }, &ErrCompanionInvalid},
      {"letter in ID", [](ordered_json& j) { j["companion_id"] = "12345a"; }, &ErrCompanionID},
      {"47-digit password", [](ordered_json& j) { j["password"] = std::string(47, 'a'); },
       &ErrCompanionInvalid},
      {"upper-case A", [](ordered_json& j) { j["password"] = "A" + std::string(47, '0'); },
       &ErrCompanionPassword},
      {"search", [](ordered_json& j) { j["search"] = "anything"; }, &ErrCompanionInvalid},
      {"relay available", [](ordered_json& j) { j["media_relay"]["status"] = "available"; },
       &ErrCompanionInvalid},
      {"relay address", [](ordered_json& j) { j["media_relay"]["address"] = "turn.example:3478"; },
       &ErrCompanionInvalid},
      {"scheme", [](ordered_json& j) { j["address"] = "tcp://host:80"; }, &ErrCompanionAddress},
      {"user part", [](ordered_json& j) { j["address"] = "me@host:80"; }, &ErrCompanionAddress},
      {"no port", [](ordered_json& j) { j["address"] = "host"; }, &ErrCompanionAddress},
      {"empty host", [](ordered_json& j) { j["address"] = ":80"; }, &ErrCompanionAddress},
      {"port 0", [](ordered_json& j) { j["address"] = "host:0"; }, &ErrCompanionPort},
      {"port 65536", [](ordered_json& j) { j["address"] = "host:65536"; }, &ErrCompanionPort},
      {"15 minutes ahead", [](ordered_json& j) { j["expires_at"] = At(kNow + minutes(15)); },
       nullptr},
      {"one second more",
       [](ordered_json& j) { j["expires_at"] = At(kNow + minutes(15) + seconds(1)); },
       &ErrCompanionInvalid},
      {"expired now", [](ordered_json& j) { j["expires_at"] = At(kNow); }, &ErrCompanionInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so edits do not add up.
    ordered_json j = CompanionJSON();
    c.edit(j);
    ConnectionData data;
    // Each edited record must still read as strict JSON. That way the refusal under test comes
    // from Validate and not from the parser.
    ASSERT_TRUE(jsonrecord::ReadStrict(j.dump(), data));
    auto valid = data.Validate(kNow);
    EXPECT_EQ(valid.has_value(), c.error == nullptr);
    if (!valid && c.error) {
      EXPECT_EQ(valid.error().Message(), c.error->Message());
    }
    // On receipt every refusal of the structure is the one text.
    auto parsed = parseConnectionData(j.dump());
    // Not every invalid case fails here. parseConnectionData leaves out the expiry, so "one second
    // more" and "expired now" are read without error.
    if (!parsed) {
      EXPECT_TRUE(base::Is(parsed.error(), ErrPendingInvalid));
    }
  }
  // An empty record has no expiry time and must not pass as valid.
  EXPECT_FALSE(ConnectionData{}.Validate(kNow));
  ConnectionData data = *parseConnectionData(CompanionJSON().dump());
  // A default WallTime is the epoch, which counts as "not set". The same record is valid at kNow.
  EXPECT_FALSE(data.Validate(continuous::WallTime()));
}

// The cases set the Mobile form apart from the Companion's: the ID has exactly nine digits and
// does not start with 0, and the password is free text with a minimum length and no line feed. A
// wrong length gives the general error, a letter in an ID of the right length gives ErrMobileID.
TEST(WormholeInvitationData, MobileStructure) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const base::Error* error;
  } cases[] = {
      {"as sent", [](ordered_json&) {}, nullptr},
      {"ID starting with 0", [](ordered_json& j) { j["mobile_id"] = "023456789"; },
       &ErrMobileInvalid},
      {"8 digits", [](ordered_json& j) { j["mobile_id"] = "12345678"; }, &ErrMobileInvalid},
      {"10 digits", [](ordered_json& j) { j["mobile_id"] = "1234567890"; }, &ErrMobileInvalid},
      {"letter in ID", [](ordered_json& j) { j["mobile_id"] = "12345678x"; }, &ErrMobileID},
      {"line feed", [](ordered_json& j) { j["password"] = "abacus\n123"; }, &ErrMobileInvalid},
      {"short password", [](ordered_json& j) { j["password"] = "1234567"; }, &ErrMobileInvalid},
      {"backslash", [](ordered_json& j) { j["address"] = "host\\x:80"; }, &ErrMobileAddress},
      {"port", [](ordered_json& j) { j["address"] = "host:x"; }, &ErrMobilePort},
      {"16 minutes", [](ordered_json& j) { j["expires_at"] = At(kNow + minutes(16)); },
       &ErrMobileInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json j = MobileJSON();
    c.edit(j);
    MobileConnectionData data;
    // As above, the record has to be readable so that Validate is what refuses it.
    ASSERT_TRUE(jsonrecord::ReadStrict(j.dump(), data));
    auto valid = data.Validate(kNow);
    EXPECT_EQ(valid.has_value(), c.error == nullptr);
    if (!valid && c.error) {
      EXPECT_EQ(valid.error().Message(), c.error->Message());
    }
  }
}

TEST(WormholeInvitationData, StrictReading) {
  std::string text = CompanionJSON().dump();
  // White space after the record is allowed, a second record is not.
  EXPECT_TRUE(parseConnectionData(text + " \n"));
  EXPECT_FALSE(parseConnectionData(text + text));
  ordered_json extra = CompanionJSON();
  extra["note"] = "x";
  EXPECT_FALSE(parseConnectionData(extra.dump()));
  ordered_json mobile_extra = MobileJSON();
  // A key that is valid in the other kind of invitation is still unknown in this one.
  mobile_extra["companion_id"] = "123456";
  auto refused = parseMobileConnectionData(mobile_extra.dump());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMobileInvalid));
}

TEST(WormholeInvitationData, PendingLastsFifteenMinutesOnTheContinuousClock) {
  // The start value is arbitrary; only the time that passes after newLimit counts.
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  auto limit = cspcontinuous::newLimit(clock, kInvitationLifetime);
  ASSERT_TRUE(limit);
  ordered_json j = CompanionJSON();
  // Fourteen minutes, so that one minute before kNow the expiry is exactly 15 minutes ahead, the
  // furthest that is accepted.
  j["expires_at"] = At(kNow + minutes(14));
  PendingInvitation pending{*parseConnectionData(j.dump()), *limit};
  EXPECT_TRUE(pending.ValidateAt(kNow));
  // One nanosecond before the end of the budget. The value must still be usable here and must fail
  // after the next nanosecond, which fixes the end of the budget exactly.
  clock->Advance(minutes(15) - std::chrono::nanoseconds(1));
  // The invitation's own expiry is still ahead of this wall time; the budget is what ends it.
  EXPECT_TRUE(pending.ValidateAt(kNow - minutes(1)));
  clock->Advance(std::chrono::nanoseconds(1));
  auto late = pending.ValidateAt(kNow - minutes(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "Wormhole Companion invitation is invalid or expired");
  // Default-made values have no limit, and ValidateAt must refuse them instead of reading through
  // a null pointer.
  EXPECT_FALSE(PendingInvitation{}.ValidateAt(kNow));
  EXPECT_EQ(PendingMobileInvitation{}.ValidateAt(kNow).error().Message(),
            "Mobile invitation is invalid or expired");
}

// The empty rendezvous would select the client's default server, so these calls rely on being
// refused before a connection is tried.
TEST(WormholeInvitationData, RefusalsBeforeAnyExchange) {
  PendingInvitation out;
  base::Context ctx;
  EXPECT_EQ(ReceivePending(nullptr, "7-abacus-zoom-zen", "", nullptr, out).error().Message(),
            "Wormhole receive context is missing");
  EXPECT_EQ(ReceivePending(&ctx, "7-abacus-zoom-zeen", "", nullptr, out).error().Message(),
            "Wormhole code contains an unknown word");
  EXPECT_EQ(ReceivePending(&ctx, "7-abacus-zoom", "", nullptr, out).error().Message(),
            "Wormhole code format is invalid");
  // Mobile codes have one error for every fault of the code. The first two lack the extra "0"; the
  // third has the right form but an unknown word, and still gives the format error.
  for (const char* code : {"7-abacus-zoom-zen", "0-abacus-zoom-zen", "07-abacus-zoom-zeen"}) {
    auto mobile = ReceiveMobilePending(&ctx, code, "");
    ASSERT_FALSE(mobile) << code;
    EXPECT_EQ(mobile.error().Message(), "Mobile Wormhole code format is invalid");
  }
  EXPECT_FALSE(ReceiveMobilePending(nullptr, "07-abacus-zoom-zen", ""));
}

// Debian's wormhole client sends; our receive reads, all on loopback servers of our own.
class WormholeInvitation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the peers skips these tests. TearDown runs even so, with `dir_` still
    // empty.
    if (!wormholepeers::Available()) GTEST_SKIP() << "magic-wormhole peers are not installed";
    char tmpl[] = "/tmp/tw-cspwormhole-XXXXXX";
    // mkdtemp writes the chosen name into `tmpl`, so it is copied to `dir_` afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto servers = wormholepeers::Servers::Start(dir_);
    ASSERT_TRUE(servers) << servers.error().Message();
    servers_ = std::move(*servers);
  }
  void TearDown() override {
    // The servers go first because they were started with this directory. The check for an empty
    // path covers a SetUp that ended early.
    servers_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts `wormhole --appid ID send --code CODE` with the text or the file in `what`.
  std::unique_ptr<nativestream::ChildProcess> Send(const char* app_id, const std::string& code,
                                                   std::vector<std::string> what) {
    // The code is set with --code instead of being chosen by the client, so the receiver can work
    // from a display code known in advance.
    std::vector<std::string> args = {"--appid", app_id, "send", "--hide-progress", "--code", code};
    args.insert(args.end(), what.begin(), what.end());
    auto sender = wormholepeers::StartClient(*servers_, dir_, args);
    EXPECT_TRUE(sender);
    // Null when the client did not start; each test asserts on it before going on.
    return sender ? std::move(*sender) : nullptr;
  }

  base::Status Receive(const std::string& display, PendingInvitation& out,
                       std::string* verifier = nullptr) {
    // Ends the wait after 60 seconds if the sender never appears, so a failure cannot hang the
    // test.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), seconds(60));
    auto status = receivePendingOn(
        clock_, &ctx, display, servers_->MailboxURL(),
        [verifier](const std::string& v) {
          // Stores the verifier text only when the test asks for it. It returns nothing, as the
          // callback has no say in whether the exchange goes on.
          if (verifier) *verifier = v;
        },
        out);
    cancel();
    return status;
  }

  fs::path dir_;
  std::unique_ptr<wormholepeers::Servers> servers_;
  // Moves only through Advance, so a slow exchange does not use up any of the budget.
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(5);
};

TEST_F(WormholeInvitation, CompanionInvitationReachesThePendingValue) {
  const std::string display = "4321-abacus-zoom-zen";
  // The sender gets the expanded code and the receiver the display code. They meet only if
  // receivePendingOn expands it to the same text.
  auto sender = Send(kCompanionAppID, *expandCode(display), {"--text", CompanionJSON().dump()});
  ASSERT_TRUE(sender);
  PendingInvitation pending;
  std::string verifier;
  auto status = Receive(display, pending, &verifier);
  ASSERT_TRUE(status) << status.error().Message() << "; the sender wrote:\n" << sender->Stderr();
  // Exit status 0 shows that the sender, too, regards the transfer as finished.
  EXPECT_EQ(sender->Wait(seconds(30)), 0) << sender->Stderr();
  EXPECT_EQ(pending.Connection().CompanionID, "123456");
  // The verifier is 32 bytes in hex, hence 64 characters.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_TRUE(pending.ValidateAt(kNow));
  // The wall time stays at kNow, where the invitation has ten minutes left, so only the used-up
  // budget can cause this refusal.
  clock_->Advance(minutes(15));
  EXPECT_FALSE(pending.ValidateAt(kNow));
}

TEST_F(WormholeInvitation, MobileInvitationWithItsZeroCode) {
  const std::string display = "77-zen-zit-abacus";
  // The sender uses nameplate 77. The receiver is given " 077-zen-zit-abacus" and has to trim it
  // and drop the leading "0" to reach the same mailbox.
  auto sender = Send(kMobileAppID, *expandCode(display), {"--text", MobileJSON().dump()});
  ASSERT_TRUE(sender);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), seconds(60));
  auto pending = receiveMobilePendingOn(clock_, &ctx, " 0" + display, servers_->MailboxURL());
  // Cancelled before the assertions, which may leave the test early.
  cancel();
  ASSERT_TRUE(pending) << pending.error().Message() << "; the sender wrote:\n" << sender->Stderr();
  EXPECT_EQ(sender->Wait(seconds(30)), 0) << sender->Stderr();
  EXPECT_EQ(pending->Connection().MobileID, "123456789");
  EXPECT_TRUE(pending->ValidateAt(kNow));
}

TEST_F(WormholeInvitation, WrongContentIsRefusedWithItsText) {
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // sender opens it. Its content is a valid invitation: it is refused for being a file.
  std::ofstream(dir_ / "invitation.json") << CompanionJSON().dump();
  ordered_json extra = CompanionJSON();
  extra["extra"] = true;
  ordered_json upper = CompanionJSON();
  // Good JSON of the right length with one upper-case digit. Validate alone would name the
  // password, but on receipt the error is ErrPendingInvalid.
  upper["password"] = "A" + std::string(47, '0');
  // The text of 2,049 bytes is refused on its announced size, before any of it is read, and so
  // gives ErrNotCompanionInvitation instead of ErrInvitationTooLarge.
  struct Case {
    const char* name;
    std::vector<std::string> what;
    const base::Error* error;
  } cases[] = {
      {"a file", {"invitation.json"}, &ErrNotCompanionInvitation},
      {"2,049 bytes", {"--text", std::string(2049, 'x')}, &ErrNotCompanionInvitation},
      {"an extra key", {"--text", extra.dump()}, &ErrPendingInvalid},
      {"an upper-case password digit", {"--text", upper.dump()}, &ErrPendingInvalid},
  };
  int nameplate = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a nameplate of its own, from 100 upwards, so a sender left from one case
    // cannot meet the receiver of the next.
    const std::string display = std::to_string(nameplate++) + "-abacus-zoom-zen";
    auto sender = Send(kCompanionAppID, *expandCode(display), c.what);
    ASSERT_TRUE(sender);
    PendingInvitation pending;
    auto status = Receive(display, pending);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.error->Message()) << sender->Stderr();
    // A failed receive must leave `pending` empty, and without a limit ValidateAt refuses it.
    EXPECT_FALSE(pending.limit);
    // Only waits for the sender to end. Its exit status is not checked, since here its transfer
    // was refused or its text rejected.
    sender->Wait(seconds(30));
  }
}

}  // namespace
}  // namespace cspwormhole
