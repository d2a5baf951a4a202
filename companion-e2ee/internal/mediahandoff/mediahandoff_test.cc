/*
 * Checks the limits on lifetime, secrets, modes and roots, then the exact JSON and the printed
 * form of the participant. A fixture supplies a fake clock, a fixed Registry time and credentials
 * that pass, and each case changes a detail of them. Certificates come from the openssl command at
 * run time, so the tests on roots need it on the path.
 */
#include "companion-e2ee/internal/mediahandoff/mediahandoff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace mediahandoff {
namespace {

using std::chrono::seconds;

// Registry time and the clock's reading are deliberately far apart, 1.7 billion seconds against
// 42, so a mix-up of the two would show in the JSON test.
constexpr int64_t kRegistrySeconds = 1'700'000'000;
constexpr int64_t kReading = 42'000'000'000;

// A fresh self-signed certificate from the openssl command.
std::string Certificate() {
  // The private key is discarded, as only the certificate is needed. If the command fails the
  // result is empty or incomplete, which ModesAndRoots catches by looking for the BEGIN line.
  FILE* made = popen(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
      "-subj /CN=tw-media-test -days 1 2>/dev/null",
      "r");
  std::string pem;
  char chunk[4096];
  for (size_t n; made != nullptr && (n = fread(chunk, 1, sizeof chunk, made)) > 0;) {
    pem.append(chunk, n);
  }
  if (made != nullptr) pclose(made);
  return pem;
}

// The span borrows the string, so the string must live until the call that takes the span returns.
base::ByteSpan Span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class MediaHandoff : public ::testing::Test {
 protected:
  // Both arguments are offsets in seconds from kRegistrySeconds, which is also "now" for Run, so
  // they read directly as remaining lifetime and renewal delay.
  turnaccess::Credentials Valid(int64_t expires_in = 300, int64_t renew_in = 200) {
    turnaccess::Credentials c;
    c.NodeID = "turn-1";
    c.URLs = cspwire::List<std::string>({"turn:turn.example:3478?transport=udp"});
    c.Username = "1700000300:tw-abc";
    c.Password = "secret-password";
    c.ExpiresAtSeconds = kRegistrySeconds + expires_in;
    c.RenewAfterSeconds = kRegistrySeconds + renew_in;
    return c;
  }
  base::Result<Captured> Run(const turnaccess::Credentials& c, std::string_view mode = "auto-udp",
                             const std::string& roots = "") {
    return Capture(
        ctx_, clock_, [] { return continuous::WallTime(seconds(kRegistrySeconds)); }, c, mode,
        Span(roots));
  }

  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(kReading);
  // Holds the context together with its cancel function; a test cancels by calling
  // bound_.second().
  std::pair<base::Context, base::CancelFunc> bound_ =
      base::Context::WithCancel(base::Context::Background());
  // Refers into bound_, so it must stay declared after it.
  base::Context& ctx_ = bound_.first;
};

TEST_F(MediaHandoff, CredentialsMustLiveFifteenSecondsToTenMinutesAndRenewBeforeExpiry) {
  struct Case {
    int64_t expires_in, renew_in;
    // The expected RenewAfter, which equals renew_in except where the one-second floor applies.
    std::optional<int64_t> delay_seconds;  // nothing: refused
  } cases[] = {
      {15, 5, std::nullopt},
      {16, 5, 5},
      {600, 300, 300},
      {601, 300, std::nullopt},
      {300, 300, std::nullopt},
      {300, 301, std::nullopt},
      {300, -10, 1},
      {300, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expires_in) + " / " + std::to_string(c.renew_in));
    auto captured = Run(Valid(c.expires_in, c.renew_in));
    // An assertion, because the code below reads the error or the value depending on which one is
    // there.
    ASSERT_EQ(captured.has_value(), c.delay_seconds.has_value());
    if (!captured) {
      EXPECT_TRUE(base::Is(captured.error(), ErrOwnedMediaParticipantUnavailable));
      continue;
    }
    EXPECT_EQ(captured->RenewAfter, seconds(*c.delay_seconds));
  }
  // Zero here is the absolute time, not an offset. A renewal exactly at now passes with a delay of
  // 1 s, as the last case shows, but an unset renewal time is refused.
  turnaccess::Credentials never = Valid();
  never.RenewAfterSeconds = 0;
  EXPECT_FALSE(Run(never).has_value());
}

TEST_F(MediaHandoff, DescriptorAndSecretsAreChecked) {
  struct Case {
    const char* what;
    std::function<void(turnaccess::Credentials&)> change;
    bool accepted;
  } cases[] = {
      {"longest secrets", [](auto& c) { c.Username = c.Password = std::string(512, 'u'); }, true},
      {"user name of 513 bytes", [](auto& c) { c.Username = std::string(513, 'u'); }, false},
      {"password of 513 bytes", [](auto& c) { c.Password = std::string(513, 'p'); }, false},
      {"empty user name", [](auto& c) { c.Username.clear(); }, false},
      {"empty password", [](auto& c) { c.Password.clear(); }, false},
      {"bad node", [](auto& c) { c.NodeID = "Turn 1"; }, false},
      {"no URL", [](auto& c) { c.URLs = cspwire::List<std::string>(); }, false},
      {"bad URL", [](auto& c) { c.URLs = cspwire::List<std::string>({"http://x"}); }, false},
  };
  // Each case starts from fresh credentials that would pass, so a refusal comes from its one
  // change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    turnaccess::Credentials credentials = Valid();
    c.change(credentials);
    EXPECT_EQ(Run(credentials).has_value(), c.accepted);
  }
  // Cancels the fixture's context, after which even the unchanged credentials are refused. This
  // has to come after the table, whose accepted case needs a live context.
  bound_.second();
  EXPECT_FALSE(Run(Valid()).has_value());
  // The background context is refused too, although nothing cancelled it.
  EXPECT_FALSE(Capture(base::Context::Background(), clock_,
                       [] { return continuous::WallTime(seconds(kRegistrySeconds)); }, Valid(),
                       "auto", {})
                   .has_value());
}

TEST_F(MediaHandoff, ModesAndRoots) {
  const std::string pem = Certificate();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  for (std::string_view mode : icehandoff::kModes) EXPECT_TRUE(ValidOptions(mode, {}));
  // Modes match exactly: another case, a shortened name, a trailing blank or an empty text is
  // refused.
  for (std::string_view mode : {"AUTO", "Relay-UDP", "", "relay", "auto "}) {
    EXPECT_FALSE(ValidOptions(mode, {})) << mode;
  }
  // Text around the blocks is no certificate, and does not spoil one.
  const std::string padded = pem + std::string(kMaxRootsPEM - pem.size(), '\n');
  // The padding brings the text to exactly kMaxRootsPEM bytes, the largest size accepted; one more
  // line feed is refused although the certificate is still there.
  EXPECT_TRUE(ValidOptions("auto", Span(padded)));
  EXPECT_FALSE(ValidOptions("auto", Span(padded + "\n")));
  // A well-formed block of another kind and loose text come first, so the certificate is found
  // only if the search goes on past both.
  const std::string other =
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\nnotes\n" + pem;
  EXPECT_TRUE(ValidOptions("relay-tls", Span(other)));
  EXPECT_FALSE(ValidOptions("auto", Span(std::string("no certificate here\n"))));
  std::string damaged = pem;
  // Changes the fifth character of the first base64 line, which lies in the length at the start of
  // the DER data. The BEGIN and END lines stay intact, so the refusal shows that the content is
  // parsed and not just the label matched.
  damaged[damaged.find('\n') + 5] ^= 0x01;
  EXPECT_FALSE(ValidOptions("auto", Span(damaged)));
}

TEST_F(MediaHandoff, ParticipantCarriesTheCredentialsTheAnchorAndTheRoots) {
  auto plain = Run(Valid(), "relay-udp");
  ASSERT_TRUE(plain.has_value());
  const std::string json = plain->Participant->JSON();
  // Comparing the whole text pins the order of the members and shows that roots_pem is left out
  // when no roots are given. The times follow from the fixture: 1,700,000,000 s plus 300 and 200,
  // the anchor in nanoseconds, the clock reading of 42 s, and a validity of 600 s.
  EXPECT_EQ(json,
            "{\"mode\":\"relay-udp\",\"credentials\":{\"node_id\":\"turn-1\",\"urls\":"
            "[\"turn:turn.example:3478?transport=udp\"],\"username\":\"1700000300:tw-abc\","
            "\"password\":\"secret-password\",\"expires_at_seconds\":1700000300,"
            "\"renew_after_seconds\":1700000200},\"time\":{\"registry_unix_ns\":"
            "1700000000000000000,\"continuous_ns\":42000000000,\"valid_for_ns\":"
            "600000000000}}");
  const std::string pem = Certificate();
  auto rooted = Run(Valid(), "relay-tls", pem);
  ASSERT_TRUE(rooted.has_value());
  // The roots travel base64-encoded in the JSON and must decode to the same bytes, line feeds
  // included.
  auto roots = nlohmann::json::parse(rooted->Participant->JSON())["roots_pem"].get<std::string>();
  EXPECT_EQ(base::Base64Decode(roots), base::Bytes(pem.begin(), pem.end()));
}

TEST_F(MediaHandoff, EveryWayOfPrintingHidesTheParticipant) {
  auto captured = Run(Valid());
  ASSERT_TRUE(captured.has_value());
  const icehandoff::Participant& participant = *captured->Participant;
  std::ostringstream streamed;
  // Streams the object once through a const reference and once as non-const, since overload
  // resolution could pick a different printer for each; the PrintToString calls below do the same.
  streamed << participant << *captured->Participant;
  const std::string printed[] = {participant.String(), participant.DebugString(),
                                 ::testing::PrintToString(participant),
                                 ::testing::PrintToString(*captured->Participant)};
  // Equality, not a search for the password, so no field of the participant can appear beside the
  // fixed text.
  for (const std::string& text : printed) EXPECT_EQ(text, "[private owned ICE participant]");
  EXPECT_EQ(streamed.str(), "[private owned ICE participant][private owned ICE participant]");
}

}  // namespace
}  // namespace mediahandoff
