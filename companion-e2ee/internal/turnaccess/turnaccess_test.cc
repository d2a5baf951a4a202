/*
 * Checks the rules for TURN grants and credentials, and for the session permits that build on
 * them, mostly by changing one thing in a good value and expecting a refusal. The first half makes
 * grants by hand around a fixed time and derives matching credentials from them. The second half
 * starts from a PermitWorld, whose request leads to a permit body, a signed permit and at last a
 * session request signed by the participant. Expected messages are compared as exact text, so a
 * changed wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/turnaccess/grant.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"
#include "companion-e2ee/internal/turnaccess/test_permits.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/nativestream/child_process.h"

namespace turnaccess {
namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The milliseconds are added to the seconds, so At(kNow - 1, 999) is one millisecond before kNow.
continuous::WallTime At(int64_t seconds, int64_t ms = 0) {
  return continuous::WallTime(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
}

Bytes32 Filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The three byte fields get different non-zero fillings: swapping two of them changes the encoded
// grant, and an all-zero RequestID would be refused. UsernameMatchesIndependentEncoding repeats
// the values 1, 2 and 3 in its script, so change both together.
Grant MakeGrant(int64_t issued, int64_t expires) {
  Grant g;
  g.Domain = std::string(kGrantDomain);
  g.NodeID = "turn-1";
  g.SessionBinding = Filled(1);
  g.ParticipantKey = Filled(2);
  g.RequestID = Filled(3);
  g.IssuedAtSeconds = issued;
  g.ExpiresAtSeconds = expires;
  return g;
}

// User name, expiry and renewal time are derived from the grant, because ValidateFor compares the
// credentials with it. The password is well-formed base64 of 28 characters, which with one padding
// sign stands for 20 bytes.
Credentials CredentialsFor(const Grant& g) {
  Credentials c;
  c.NodeID = g.NodeID;
  c.URLs = cspwire::List<std::string>({"turn:192.0.2.1:3478?transport=udp"});
  c.Username = *grantUsername(g);
  c.Password = "AAJCBcXRPoiUFFcMPQ3VLtGUTxO=";
  c.ExpiresAtSeconds = g.ExpiresAtSeconds;
  c.RenewAfterSeconds = RenewAfter(g);
  return c;
}

TEST(TurnAccessTest, GrantTimes) {
  // Besides the lifetime limit of 600 seconds, the rows show that a grant issued one second ahead
  // of now is refused, that issue time 0 is refused even with now inside the range, and that a
  // lifetime of zero is refused.
  struct Case {
    int64_t issued, expires, now;
    bool valid;
  } cases[] = {
      {kNow, kNow + 600, kNow, true},        {kNow, kNow + 601, kNow, false},
      {kNow + 1, kNow + 300, kNow, false},   {kNow - 300, kNow, kNow, false},
      {kNow - 300, kNow + 1, kNow, true},    {0, 300, 100, false},
      {kNow, kNow, kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(MakeGrant(c.issued, c.expires).Validate(At(c.now))), c.valid)
        << c.issued << " " << c.expires;
  }
  // The last millisecond before expiry still counts; the expiry second itself does not.
  EXPECT_TRUE(MakeGrant(kNow - 10, kNow).Validate(At(kNow - 1, 999)));
  Grant zero = MakeGrant(kNow, kNow + 10);
  zero.RequestID = Bytes32{};
  EXPECT_EQ(zero.Validate(At(kNow)).error().Message(), "Media Relay credential scope rejected");
}

TEST(TurnAccessTest, RenewAfter) {
  // Both results fit the issue time plus two thirds of the lifetime, rounded down: 400 of 600
  // seconds gives 1400, and a lifetime of one second gives 0 extra, so renewal is due at once.
  EXPECT_EQ(RenewAfter(MakeGrant(1000, 1600)), 1400);
  EXPECT_EQ(RenewAfter(MakeGrant(1000, 1001)), 1000);
}

TEST(TurnAccessTest, CredentialsForGrant) {
  Grant g = MakeGrant(kNow, kNow + 600);
  EXPECT_TRUE(CredentialsFor(g).ValidateFor(At(kNow), g));

  // Each entry spoils one field of credentials that are otherwise valid. In the first, the final
  // letter B sets one of the two low bits that 20 bytes leave unused in the last base64 character,
  // so a lenient decoder would accept it. The second only lacks the padding sign.
  std::vector<std::pair<const char*, std::function<void(Credentials&)>>> faults = {
      {"padding bits", [](Credentials& c) { c.Password = "AAAAAAAAAAAAAAAAAAAAAAAAAAB="; }},
      {"27 characters", [](Credentials& c) { c.Password = "AAVNNxPOAulMCYxBAH9DFhBSJvZ"; }},
      {"not base64", [](Credentials& c) { c.Password = "AAECAwQFBgcICQoLDA0ODxAREh!="; }},
      {"user name", [](Credentials& c) { c.Username.back() ^= 1; }},
      {"renewal", [](Credentials& c) { ++c.RenewAfterSeconds; }},
      {"expiry", [](Credentials& c) { ++c.ExpiresAtSeconds; }},
      {"node", [](Credentials& c) { c.NodeID = "turn-2"; }},
      {"no URL", [](Credentials& c) { c.URLs = cspwire::List<std::string>::Empty(); }},
  };
  for (auto& [what, fault] : faults) {
    Credentials c = CredentialsFor(g);
    fault(c);
    auto st = c.ValidateFor(At(kNow), g);
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().Message(), "Media Relay credential scope rejected") << what;
  }
  // The same credentials that passed at kNow are refused 600 seconds later, since the expiry
  // second is already outside.
  EXPECT_FALSE(CredentialsFor(g).ValidateFor(At(kNow + 600), g));
}

TEST(TurnAccessTest, UsernameMatchesIndependentEncoding) {
  Grant g = MakeGrant(kNow, kNow + 600);
  // Python builds the user name without the C++ encoder: the grant becomes a canonical CBOR map
  // with keys 1 to 7, its SHA-256 is written in hex, and the expiry goes in front. Key 6 is the
  // expiry and key 7 the issue time, while the arguments come in the opposite order. For this
  // grant the name starts with "1767226200:tw-".
  std::string script =
      "import cbor2,hashlib,sys\n"
      "g={1:sys.argv[1],2:sys.argv[2],3:bytes([1]*32),4:bytes([2]*32),5:bytes([3]*32),"
      "6:int(sys.argv[4]),7:int(sys.argv[3])}\n"
      "print('%d:tw-%s'%(g[6],hashlib.sha256(cbor2.dumps(g,canonical=True)).hexdigest()))\n";
  auto child = nativestream::ChildProcess::Start(
      {.argv = {"/usr/bin/python3", "-c", script, g.Domain, g.NodeID,
                std::to_string(g.IssuedAtSeconds), std::to_string(g.ExpiresAtSeconds)},
       .env = nativestream::EnvironmentWith({})});
  ASSERT_TRUE(child);
  // The output is complete once its newline has arrived; comparing earlier could see only part of
  // the line.
  ASSERT_TRUE((*child)->WaitForStdout(
      [](const std::string& out) { return out.find('\n') != std::string::npos; },
      std::chrono::seconds(20)));
  EXPECT_EQ((*child)->Stdout(), *grantUsername(g) + "\n");
}

TEST(TurnAccessTest, URLs) {
  // Accepted URLs name a host, a port from 1 to 65535 and exactly one transport parameter; turns
  // goes with tcp only, and an IPv6 host needs brackets. A list holds one to three different URLs.
  // The two long hosts mark the length limit: 5 + 296 + 5 + 14 makes 320 characters, which pass,
  // and one more is refused.
  struct Case {
    std::vector<std::string> urls;
    bool valid;
  } cases[] = {
      {{"turn:turn.example:3478?transport=udp"}, true},
      {{"turns:turn.example:5349?transport=tcp"}, true},
      {{"turn:[2001:db8::1]:3478?transport=tcp"}, true},
      {{"turns:turn.example:3478?transport=udp"}, false},
      {{"turn://turn.example:3478?transport=udp"}, false},
      {{"turn:turn.example:3478?transport=udp&x=1"}, false},
      {{"turn:turn.example:3478?transport=udp&transport=tcp"}, false},
      {{"turn:turn.example:3478"}, false},
      {{"turn:turn.example:3478?transport"}, false},
      {{"turn:turn.example:0?transport=udp"}, false},
      {{"turn:turn.example:65536?transport=udp"}, false},
      {{"turn:turn.example:65535?transport=udp"}, true},
      {{"turn:turn.example?transport=udp"}, false},
      {{"turn:2001:db8::1:3478?transport=udp"}, false},
      {{"turn:user@turn.example:3478?transport=udp"}, false},
      {{"turn:turn.example:3478/x?transport=udp"}, false},
      {{"turn:turn.example:3478?transport=udp#f"}, false},
      {{"stun:turn.example:3478?transport=udp"}, false},
      {{"turn::3478?transport=udp"}, false},
      {{"turn:a:1?transport=udp", "turn:b:1?transport=udp", "turn:c:1?transport=udp"}, true},
      {{"turn:a:1?transport=udp", "turn:b:1?transport=udp", "turn:c:1?transport=udp",
        "turn:d:1?transport=udp"},
       false},
      {{"turn:a:1?transport=udp", "turn:a:1?transport=udp"}, false},
      {{"turn:" + std::string(296, 'a') + ":3478?transport=udp"}, true},
      {{"turn:" + std::string(297, 'a') + ":3478?transport=udp"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto st = Descriptor::Validate("turn-1", c.urls);
    EXPECT_EQ(static_cast<bool>(st), c.valid) << (c.urls.empty() ? "" : c.urls[0]);
    // This text says "configuration" where a failed credential check says "scope", so the two
    // kinds of refusal can be told apart.
    if (!st) EXPECT_EQ(st.error().Message(), "Media Relay credential configuration rejected");
  }
}

TEST(TurnAccessTest, NodeIDs) {
  // Up to 64 characters pass. A digit may come first but a hyphen may not, and a capital is
  // refused in any position, not just the first.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},           {"7-._abc", true},        {"Turn", false},
      {"-turn", false},      {"", false},              {std::string(64, 'n'), true},
      {std::string(65, 'n'), false}, {"tUrn", false},  {"turn/1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidNodeID(c.id), c.valid) << c.id;
}

TEST(TurnAccessTest, RedactedTexts) {
  // These credentials are filled in, so the fixed text shows that String leaves out the user name
  // and password.
  Credentials c = CredentialsFor(MakeGrant(kNow, kNow + 600));
  EXPECT_EQ(c.String(), "TURN credentials [redacted]");
  EXPECT_EQ(SessionPermit{}.String(), "Media session permit [redacted]");
  EXPECT_EQ(SessionRequest{}.String(), "Media session request [redacted]");
}

// request_ is built from the other three members, and members are initialised in the order of
// declaration, so it has to stay last.
struct PermitWorld {
  continuous::WallTime now_ = At(kNow, 250);
  testing::Parties parties_;
  Bytes32 binding_ = Filled(0xB1);
  PermitRequest request_ = parties_.Request(now_, "tw-registry-test", binding_);
};

// Gives a test its own world and short names for the members. They are references, so a change to
// request_ reaches the world. The final semicolon comes from the place of use.
#define PERMIT_WORLD                                          \
  PermitWorld world;                                          \
  [[maybe_unused]] auto& now_ = world.now_;                   \
  [[maybe_unused]] auto& parties_ = world.parties_;           \
  [[maybe_unused]] auto& binding_ = world.binding_;           \
  [[maybe_unused]] auto& request_ = world.request_

TEST(TurnAccessTest, RequestRoundTrip) {
  PERMIT_WORLD;
  auto encoded = EncodePermitRequest(now_, request_);
  ASSERT_TRUE(encoded);
  auto decoded = DecodePermitRequest(*encoded, now_);
  ASSERT_TRUE(decoded);
  // Encoding the decoded request again must give the same bytes, which would show a field lost or
  // altered on the way.
  EXPECT_EQ(*cspwire::MarshalExact(*decoded), *encoded);
  PermitRequest bad = request_;
  bad.ExpiresAtSeconds = bad.IssuedAtSeconds + 601;
  EXPECT_EQ(EncodePermitRequest(now_, bad).error().Message(), "Media session admission rejected");
  bad = request_;
  bad.Audience = "tw\nregistry";
  EXPECT_FALSE(EncodePermitRequest(now_, bad));
  EXPECT_FALSE(DecodePermitRequest(base::Bytes(4097, 0), now_));
}

TEST(TurnAccessTest, PermitBodies) {
  PERMIT_WORLD;
  // The unchanged body has to pass first; otherwise the refusals below would prove nothing about
  // the single faults.
  ASSERT_TRUE(VerifyPermitResponse(parties_.Sign(parties_.Body(now_, request_)), now_, request_));
  const int64_t now_ms = continuous::UnixMS(now_);
  std::vector<std::pair<const char*, std::function<void(SessionPermitBody&)>>> faults = {
      {"one fingerprint twice",
       [&](SessionPermitBody& b) { b.Controller.Fingerprint = b.Target.Fingerprint; }},
      {"two realms",
       [&](SessionPermitBody& b) { b.Controller.Realm = cspidentity::Realm("tw-other"); }},
      {"30001 ms", [&](SessionPermitBody& b) { b.ExpiresAtMS = b.IssuedAtMS + 30001; }},
      {"grant expiry x 1000 + 1",
       [&](SessionPermitBody& b) {
         // Permits count in milliseconds and grants in seconds, so the limit is the grant's expiry
         // times 1000, and this value lies one past it.
         b.ExpiresAtMS = b.Grant.ExpiresAtSeconds * 1000 + 1;
         b.IssuedAtMS = now_ms;
       }},
      {"desktop on mobile",
       [&](SessionPermitBody& b) {
         // Product and device kind have to agree, although each value is acceptable by itself.
         b.ControllerProduct = "tw-desktop";
         b.Controller.Kind = "mobile";
       }},
      {"issued after now", [&](SessionPermitBody& b) { b.IssuedAtMS = now_ms + 1; }},
      {"expired", [&](SessionPermitBody& b) { b.ExpiresAtMS = now_ms; }},
      {"empty release",
       [&](SessionPermitBody& b) { b.TargetRelease = cspwire::ByteString::Empty(); }},
      {"release over 8192",
       [&](SessionPermitBody& b) { b.ControllerRelease = cspwire::ByteString(base::Bytes(8193, 1)); }},
      {"participant neither", [&](SessionPermitBody& b) { b.Grant.ParticipantKey = Filled(9); }},
      {"another binding", [&](SessionPermitBody& b) { b.TransportBinding[31] ^= 1; }},
      {"another audience", [&](SessionPermitBody& b) { b.Audience = "tw-registry-other"; }},
      {"another request", [&](SessionPermitBody& b) { b.Grant.RequestID = Filled(8); }},
  };
  for (auto& [what, fault] : faults) {
    // A fresh body each time keeps faults from adding up. It is signed after the change, so the
    // signature fits and the refusal is due to the content.
    SessionPermitBody body = parties_.Body(now_, request_);
    fault(body);
    auto verified = VerifyPermitResponse(parties_.Sign(body), now_, request_);
    ASSERT_FALSE(verified) << what;
    EXPECT_EQ(verified.error().Message(), "Media session admission rejected") << what;
  }
  // A permit ending exactly at the grant's expiry second is still within it.
  SessionPermitBody edge = parties_.Body(now_, request_);
  edge.Grant.ExpiresAtSeconds = kNow + 10;
  // The request gets the same expiry as the grant so that the two still agree. The permit then
  // ends 9750 ms after now_, well below the 30001 ms refused above.
  request_.ExpiresAtSeconds = kNow + 10;
  edge.ExpiresAtMS = (kNow + 10) * 1000;
  EXPECT_TRUE(VerifyPermitResponse(parties_.Sign(edge), now_, request_));
  // Signed by anyone but the target.
  EXPECT_FALSE(VerifyPermitResponse(parties_.Sign(edge, &parties_.stranger_key), now_, request_));
}

TEST(TurnAccessTest, SizeBounds) {
  PERMIT_WORLD;
  // This input tests the body by itself: 24321 bytes and a 64-byte signature, with their framing,
  // stay below the 24577 bytes that the next two calls pass as a whole message.
  SessionPermit permit{.Body = cspwire::ByteString(base::Bytes(24321, 0xA0)),
                       .Signature = cspwire::ByteString(base::Bytes(64, 1))};
  EXPECT_FALSE(VerifyPermitResponse(*cspwire::MarshalExact(permit), now_, request_));
  EXPECT_FALSE(VerifyPermitResponse(base::Bytes(24577, 0xA0), now_, request_));
  EXPECT_FALSE(VerifySessionRequest(base::Bytes(24577, 0xA0), "tw-registry-test", now_, binding_));
}

TEST(TurnAccessTest, SessionRequests) {
  PERMIT_WORLD;
  base::Bytes request = parties_.SessionRequestFor(now_, "tw-registry-test", binding_);
  auto body = VerifySessionRequest(request, "tw-registry-test", now_, binding_);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Grant.NodeID, "turn-1.test");

  // A single flipped bit in the expected binding is enough for refusal, so a request made for one
  // connection does not pass on another.
  Bytes32 off = binding_;
  off[17] ^= 1;
  EXPECT_FALSE(VerifySessionRequest(request, "tw-registry-test", now_, off));
  EXPECT_FALSE(VerifySessionRequest(request, "tw-registry-other", now_, binding_));
  EXPECT_FALSE(VerifySessionRequest(request, "tw-registry-test", now_, Bytes32{}));
  base::Bytes tampered = request;
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(VerifySessionRequest(tampered, "tw-registry-test", now_, binding_));

  // Only the participant's own key signs.
  auto permit = VerifyPermitResponse(parties_.Sign(parties_.Body(now_, request_)), now_, request_);
  ASSERT_TRUE(permit);
  auto stranger = SignSessionRequest(permit->first, parties_.stranger_key.secret_key, now_);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Message(), "Media session admission rejected");
  // The target signed the permit itself, yet its key is refused here: in this world the
  // participant is the controller, whose key succeeds below.
  EXPECT_FALSE(SignSessionRequest(permit->first, parties_.target_key.secret_key, now_));
  EXPECT_TRUE(SignSessionRequest(permit->first, parties_.controller_key.secret_key, now_));
}

}  // namespace
}  // namespace turnaccess
