// Relay v2 registration at the server in this process, admitted by a fake authority that
// answers as each test says; clients are raw loopback sockets that write the wire themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspregistryv2/node_authority_failure.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internetrelay/fake_relay_v2_authority.h"
#include "companion-e2ee/internetrelay/relay_v2.h"
#include "companion-e2ee/internetrelay/server.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/relayserve/relay_peer.h"

namespace internetrelay {
namespace {

using relayserve::Peer;

// The server's wall clock stands at this time, so expiries and reported times can be compared
// exactly.
constexpr uint64_t kNowMS = 1767225600000;

base::Bytes Filled(size_t n, uint8_t b) { return base::Bytes(n, b); }
// 32 bytes encode to 43 characters without padding. The default byte is the one Initial and
// PostJoin put in their bodies, so a default line and a default body bind to each other.
std::string Route(uint8_t b = 0x21) { return base::Base64UrlEncode(Filled(32, b)); }

// Runs a fresh server on a loopback port for each test and collects the errors it reports. A test
// sets the fake authority's answer, registers through a Peer, then reads either the reply or, with
// ExpectRefused, the close and the reported error.
class RelayV2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(authority_); }
  void TearDown() override { Stop(); }

  // Apart from SetUp so that a test can start a second server with another authority, or with
  // none.
  void Start(std::shared_ptr<RelayV2Authority> authority) {
    Config config;
    config.RegistryV2Authority = std::move(authority);
    config.ProtocolError = [this](const base::Error& e) {
      // The callback and the test body share errors_, so both take mu_; the notification wakes a
      // waiting ExpectRefused.
      std::lock_guard lock(mu_);
      errors_.push_back(e.Message());
      reported_.notify_all();
    };
    server_ = Server::NewWithClocks(config, clock_,
                                    std::make_shared<continuous::FakeWallClock>(
                                        continuous::WallTime(std::chrono::milliseconds(kNowMS))));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    const std::string& address = server_->Address();
    // The system picked the port, so it is read back as the digits behind the last colon of the
    // address.
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  // The server must be gone before the fixture's members are: mu_, reported_ and errors_ are
  // declared after server_ and would be destroyed first, while its error callback uses them. A
  // second call finds no server and returns.
  void Stop() {
    if (!server_) return;
    server_->Close();
    server_.reset();
  }

  std::unique_ptr<Peer> Dial() {
    auto peer = Peer::Connect("127.0.0.1", port_);
    EXPECT_TRUE(peer);
    return peer ? std::move(*peer) : nullptr;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // The connection ends without a byte, and the server reports `error` for it (a replaced
  // registration's report may follow the close).
  void ExpectRefused(Peer& peer, const std::string& error) {
    base::Bytes rest;
    EXPECT_TRUE(peer.ReadToEnd(&rest));
    EXPECT_TRUE(rest.empty()) << base::AsText(rest);
    std::unique_lock lock(mu_);
    const bool reported = reported_.wait_for(lock, relayserve::kBound, [&] {
      // The search starts at seen_, so the same message from an earlier connection does not
      // satisfy this one. With one error already consumed, seen_ is 1 and the wait needs a second
      // entry.
      return errors_.size() > seen_ &&
             std::find(errors_.begin() + seen_, errors_.end(), error) != errors_.end();
    });
    EXPECT_TRUE(reported) << error << "; last: " << (errors_.empty() ? "" : errors_.back());
    // Everything reported so far is consumed, including other errors that arrived along with the
    // expected one.
    seen_ = errors_.size();
  }

  static base::Bytes Framed(base::ByteSpan object) { return relaywire::framedObject(object); }
  // Gives the line, its newline and then each object behind its length, as one buffer, so a test
  // can append bytes that arrive too early.
  static base::Bytes Wire(const std::string& line, std::initializer_list<base::Bytes> objects) {
    base::Bytes out = base::ToBytes(base::AsBytes(line + "\n"));
    for (const auto& o : objects) {
      base::Bytes f = Framed(o);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  // Sends the registration, reads the challenge and answers it; the challenge's bytes.
  base::Bytes Register(Peer& peer, const std::string& line,
                       std::initializer_list<base::Bytes> objects) {
    EXPECT_TRUE(peer.Send(Wire(line, objects)));
    const std::string challenge = peer.ReadLine();
    // "CHALLENGE " is 10 characters, 32 bytes encode to 43, and the newline makes 54.
    EXPECT_EQ(challenge.size(), 54u) << challenge;
    EXPECT_TRUE(challenge.starts_with("CHALLENGE "));
    // The signature is filler of the right length, since the fake authority decides the outcome
    // whatever it holds.
    EXPECT_TRUE(peer.Send(Filled(64, 0x77)));
    auto decoded = base::Base64UrlDecode(challenge.substr(10, 43));
    return decoded ? *decoded : base::Bytes{};
  }

  // Bodies made for the two roles differ only in Role, which the pair handle leaves out, so they
  // pair. Another route byte gives a body that no longer fits a default line.
  static AdmittedRelayRegistration Initial(const std::string& role, uint8_t route = 0x21) {
    AdmittedRelayRegistration a;
    a.body.Role = role;
    a.body.RouteHandle = cspwire::ByteString(Filled(32, route));
    a.body.ConnectionInfoID = cspwire::ByteString(Filled(32, 1));
    a.body.ServiceManifestSHA256 = cspwire::ByteString(Filled(32, 2));
    a.body.RelayEndpointID = cspwire::ByteString(Filled(32, 3));
    a.body.CompanionBindingSHA256 = cspwire::ByteString(Filled(32, 4));
    a.expiresAtMS = kNowMS + 60000;
    return a;
  }
  // RouteRole and the capability match the defaults of Registration, and only RequesterRole
  // varies, so both sides reach one pair handle.
  static AdmittedPostJoinRegistration PostJoin(const std::string& role) {
    AdmittedPostJoinRegistration a;
    a.body.RequesterRole = role;
    a.body.RouteRole = "primary_login";
    a.body.RouteAuthorityID = cspwire::ByteString(Filled(32, 5));
    a.body.RouteHandle = cspwire::ByteString(Filled(32, 0x21));
    a.body.CapabilitySHA256 = cspwire::ByteString(Filled(32, 6));
    a.body.CompanionBindingSHA256 = cspwire::ByteString(Filled(32, 7));
    a.body.AgentBindingSHA256 = cspwire::ByteString(Filled(32, 8));
    a.body.Generation = 1;
    a.routeExpiresAtMS = kNowMS + 60000;
    return a;
  }
  // The default all-zero release stands for none and fits a PostJoin body that leaves its release
  // unset. Passing another capability breaks the binding on the registration's side.
  static base::Bytes Registration(const std::string& role, base::Bytes capability = Filled(32, 6),
                                  base::Bytes release = Filled(32, 0)) {
    cspregistryv2::PostJoinRelayRegistration r;
    r.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
    r.Version = 1;
    r.RequesterRole = role;
    r.RouteRole = "primary_login";
    r.Proof = cspwire::ByteString(Filled(3, 1));
    r.Ticket = cspwire::ByteString(Filled(3, 2));
    r.CapabilitySHA256 = cspwire::ByteString(capability);
    r.RetryReleaseSHA256 = cspwire::ByteString(release);
    auto encoded = cspregistryv2::EncodePostJoinRelayRegistration(r);
    EXPECT_TRUE(encoded) << encoded.error().Message();
    return encoded ? *encoded : base::Bytes{};
  }

  std::shared_ptr<FakeRelayV2Authority> authority_ = std::make_shared<FakeRelayV2Authority>();
  // The start lies above zero because RateTable::Allow refuses a connection at a reading of zero
  // or less.
  std::shared_ptr<continuous::FakeClock> clock_ =
      std::make_shared<continuous::FakeClock>(int64_t{1} << 40);
  std::shared_ptr<Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable reported_;
  std::vector<std::string> errors_;
  // Number of entries of errors_ that ExpectRefused has already consumed.
  size_t seen_ = 0;
};

TEST_F(RelayV2ServerTest, WithoutAnAuthorityEveryRelayV2LineIsRefusedSilently) {
  // SetUp has already started a server with an authority, so that one is replaced first.
  Stop();
  Start(nullptr);
  // The second line is malformed, yet it gets the same error as the well-formed one: the missing
  // authority is noticed before the fields are judged.
  for (const std::string& line :
       std::vector<std::string>{"TW-RELAY/2 frame controller " + Route(), "TW-RELAY/2 junk"}) {
    auto peer = Dial();
    ASSERT_TRUE(peer->Send(line + "\n"));
    ExpectRefused(*peer, "Relay v2 unavailable");
  }
}

TEST_F(RelayV2ServerTest, LinesAndRoutesThatAreRefusedBeforeAnyObject) {
  std::string stray = Route(0x21);
  // 43 characters hold 258 bits, two more than the route needs, so the last character ends in two
  // zero bits. Here 'E' becomes 'F', which sets one of them: the 32 bytes would be the same, but
  // they no longer re-encode to this text.
  stray.back() = static_cast<char>(stray.back() + 1);
  // Each line breaks one rule: four fields, a known kind, a known role, and a route of exactly 32
  // bytes in its one unpadded spelling and not all zero. Lengths 31 and 33 sit on either side of
  // the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TW-RELAY/2 frame controller " + Route() + " extra", "Relay v2 registration rejected"},
      {"TW-RELAY/2 other controller " + Route(), "Relay v2 registration rejected"},
      {"TW-RELAY/2 frame observer " + Route(), "Relay v2 role rejected"},
      {"TW-RELAY/2 post-join observer " + Route(), "post-Join Relay role rejected"},
      {"TW-RELAY/2 frame controller " + base::Base64UrlEncode(Filled(31, 1)),
       "Relay v2 route rejected"},
      {"TW-RELAY/2 frame controller " + base::Base64UrlEncode(Filled(33, 1)),
       "Relay v2 route rejected"},
      {"TW-RELAY/2 frame controller " + stray, "Relay v2 route rejected"},
      {"TW-RELAY/2 frame controller " + Route() + "=", "Relay v2 route rejected"},
      {"TW-RELAY/2 post-join endpoint " + Route(0), "Relay v2 route rejected"},
  };
  for (const auto& [line, error] : cases) {
    auto peer = Dial();
    ASSERT_TRUE(peer->Send(line + "\n"));
    ExpectRefused(*peer, error);
  }
  // No refused line got as far as the authority.
  EXPECT_TRUE(authority_->Calls().empty());
}

TEST_F(RelayV2ServerTest, ObjectLengthsAndBytesBufferedBehindThem) {
  const std::string frame = "TW-RELAY/2 frame controller " + Route();
  const std::string post_join = "TW-RELAY/2 post-join controller " + Route();
  struct Case {
    std::string name;
    base::Bytes wire;
    std::string error;
  };
  base::Bytes zero_length = base::ToBytes(base::AsBytes(frame + "\n"));
  // Four zero bytes are a complete length prefix that announces an empty proof.
  zero_length.insert(zero_length.end(), {0, 0, 0, 0});
  base::Bytes with_signature = Wire(frame, {Filled(1, 1), Filled(1, 2)});
  // A client has to wait for the challenge before it signs, so a signature sent in the same write
  // as the objects is refused even though its length is right.
  with_signature.insert(with_signature.end(), 64, 0x77);
  base::Bytes post_join_early = Wire(post_join, {Registration("controller")});
  // One extra byte is enough to break the framing, whatever its value.
  post_join_early.push_back(0);
  // The oversized objects are one byte above the limits of 4096 for a proof, 3072 for a ticket and
  // 20480 for a post-join object. A proof's length has an error of its own, while a ticket's is
  // reported as framing.
  const std::vector<Case> cases = {
      {"empty proof", zero_length, "Relay v2 object length rejected"},
      {"proof one byte too long", Wire(frame, {Filled(4097, 1)}), "Relay v2 object length rejected"},
      {"ticket one byte too long", Wire(frame, {Filled(1, 1), Filled(3073, 2)}),
       "Relay v2 registration framing rejected"},
      {"signature behind the objects", with_signature, "Relay v2 registration framing rejected"},
      {"post-join object one byte too long", Wire(post_join, {Filled(20481, 1)}),
       "post-Join Relay framing rejected"},
      {"a byte behind the post-join object", post_join_early, "post-Join Relay framing rejected"},
      {"not a registration", Wire(post_join, {Filled(10, 1)}),
       "post-Join Relay registration rejected"},
      {"the other role inside", Wire(post_join, {Registration("endpoint")}),
       "post-Join Relay registration rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Dial();
    ASSERT_TRUE(peer->Send(c.wire));
    ExpectRefused(*peer, c.error);
  }
  // The largest objects are read and challenged.
  auto peer = Dial();
  ASSERT_TRUE(peer->Send(Wire(frame, {Filled(4096, 1), Filled(3072, 2)})));
  EXPECT_EQ(peer->ReadLine().size(), 54u);
  // One byte more than the 64 of a signature fails the possession step, before the authority is
  // asked.
  ASSERT_TRUE(peer->Send(base::Bytes(65, 0x77)));
  ExpectRefused(*peer, "Relay v2 possession unavailable");
}

TEST_F(RelayV2ServerTest, TheAuthorityIsGivenTheTranscriptChallengeAndTimeAndItsBodyMustBindTheLine) {
  const std::string line = "TW-RELAY/2 frame controller " + Route();
  {
    // The failure's stage, "ticket signature", is what shows up in brackets in the report; the
    // inner "refused" does not.
    authority_->AdmitInitial(base::Fail(cspregistryv2::NewNodeAuthorityFailure(
        "ticket signature", base::Error("refused"))));
    auto peer = Dial();
    const base::Bytes challenge = Register(*peer, line, {Filled(2, 1), Filled(3, 2)});
    ExpectRefused(*peer, "Relay v2 registration unavailable (ticket signature)");
    // ExpectRefused has returned, so the authority has answered and its last recorded call belongs
    // to this registration.
    const auto call = authority_->Calls().back();
    EXPECT_EQ(call.proof, Filled(2, 1));
    EXPECT_EQ(call.ticket, Filled(3, 2));
    EXPECT_EQ(call.signature, Filled(64, 0x77));
    EXPECT_EQ(base::ToBytes(call.challenge), challenge);
    // The transcript covers the line without its newline and each object together with its length
    // prefix.
    EXPECT_EQ(call.transcript,
              relaywire::relayV2Transcript(line, {Framed(Filled(2, 1)), Framed(Filled(3, 2))}));
    EXPECT_EQ(call.server_time_ms, kNowMS);
  }
  struct Case {
    std::string name;
    AdmittedRelayRegistration admitted;
    std::string error;
  };
  AdmittedRelayRegistration at_now = Initial("controller");
  // An expiry must lie strictly after the server's time, so equality is already too late.
  at_now.expiresAtMS = kNowMS;
  AdmittedRelayRegistration beyond = Initial("controller");
  // 2^63 is one more than a signed 64-bit time can hold.
  beyond.expiresAtMS = uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"another role", Initial("endpoint"), "Relay v2 route binding rejected"},
      {"another route", Initial("controller", 0x22), "Relay v2 route binding rejected"},
      {"expiry equal to now", at_now, "Relay v2 invitation expiry unavailable"},
      {"expiry beyond signed time", beyond, "Relay v2 invitation expiry unavailable"},
  };
  // The line stays the same in each round and only the admitted body changes, so the refusal comes
  // from comparing the two or from the expiry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority_->AdmitInitial(c.admitted);
    auto peer = Dial();
    Register(*peer, line, {Filled(1, 1), Filled(1, 2)});
    ExpectRefused(*peer, c.error);
  }
}

TEST_F(RelayV2ServerTest, InitialSidesPairInEitherOrderAndASecondEndpointReplacesTheFirst) {
  for (const bool endpoint_first : {true, false}) {
    auto first = Dial();
    auto second = Dial();
    const std::string first_role = endpoint_first ? "endpoint" : "controller";
    const std::string second_role = endpoint_first ? "controller" : "endpoint";
    // The fake gives one answer until it is set again. It may change for the second side only
    // because the first has read its "OK" and is therefore admitted.
    authority_->AdmitInitial(Initial(first_role));
    Register(*first, "TW-RELAY/2 frame " + first_role + " " + Route(), {Filled(1, 1), Filled(1, 2)});
    // A frame side is acknowledged at once, before its counterpart has come, unlike a post-join
    // endpoint.
    EXPECT_EQ(first->ReadLine(), "OK\n");
    authority_->AdmitInitial(Initial(second_role));
    Register(*second, "TW-RELAY/2 frame " + second_role + " " + Route(),
             {Filled(1, 1), Filled(1, 2)});
    EXPECT_EQ(second->ReadLine(), "OK\n");
    const base::Bytes frame = {0, 0, 0, 3, 'a', 'b', 'c'};
    // The empty frame must not reach the other side: the next read there has to start with the
    // header of the "abc" frame.
    ASSERT_TRUE(first->Send(base::Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(first->Send(frame));
    EXPECT_EQ(second->Read(frame.size()), frame);
    ASSERT_TRUE(second->Send(frame));
    EXPECT_EQ(first->Read(frame.size()), frame);
  }
  // Two endpoints for one route: the first is closed.
  auto old_endpoint = Dial();
  auto new_endpoint = Dial();
  // A route of its own keeps these endpoints apart from the pairs above. One answer serves both
  // registrations.
  authority_->AdmitInitial(Initial("endpoint", 0x30));
  Register(*old_endpoint, "TW-RELAY/2 frame endpoint " + Route(0x30), {Filled(1, 1), Filled(1, 2)});
  EXPECT_EQ(old_endpoint->ReadLine(), "OK\n");
  Register(*new_endpoint, "TW-RELAY/2 frame endpoint " + Route(0x30), {Filled(1, 1), Filled(1, 2)});
  EXPECT_EQ(new_endpoint->ReadLine(), "OK\n");
  // The replaced endpoint has read its "OK", so nothing more may arrive before the close.
  ExpectRefused(*old_endpoint, "registration replaced by same endpoint");
}

TEST_F(RelayV2ServerTest, APostJoinEndpointWaitsAndIsAcknowledgedOnlyWhenItsControllerComes) {
  const std::string endpoint_line = "TW-RELAY/2 post-join endpoint " + Route();
  const std::string controller_line = "TW-RELAY/2 post-join controller " + Route();
  // A controller before its endpoint finds none.
  authority_->AdmitPostJoin(PostJoin("controller"));
  auto early = Dial();
  Register(*early, controller_line, {Registration("controller")});
  // A post-join controller does not wait for an endpoint; it is turned away although the authority
  // admitted it.
  ExpectRefused(*early, "endpoint unavailable");

  authority_->AdmitPostJoin(PostJoin("endpoint"));
  // The observation follows a four-byte big-endian length. The two low bytes are enough here, as
  // they cover up to 65535.
  auto read_observation = [](Peer& peer) {
    const base::Bytes length = peer.Read(4);
    return length.size() == 4 ? peer.Read((size_t{length[2]} << 8) | length[3]) : base::Bytes{};
  };
  auto replaced = Dial();
  Register(*replaced, endpoint_line, {Registration("endpoint")});
  EXPECT_EQ(replaced->ReadLine(), "WAITING\n");
  // Reading the observation empties the connection, which the later ExpectRefused on this peer
  // relies on, since it accepts no leftover bytes.
  EXPECT_FALSE(read_observation(*replaced).empty());
  auto endpoint = Dial();
  Register(*endpoint, endpoint_line, {Registration("endpoint")});
  EXPECT_EQ(endpoint->ReadLine(), "WAITING\n");
  const base::Bytes observation = read_observation(*endpoint);
  ExpectRefused(*replaced, "registration replaced by same endpoint");
  csppostjoin::WaitingObservation o;
  ASSERT_TRUE(cspwire::UnmarshalExact(observation, o));
  // These values come from the fixed clock and the admitted body: RouteRole appears as Role and
  // Generation as EffectGeneration.
  EXPECT_EQ(o.WaitingAtMS, kNowMS);
  EXPECT_EQ(o.RouteExpiresAtMS, kNowMS + 60000);
  EXPECT_EQ(o.Role, "primary_login");
  EXPECT_EQ(o.EffectGeneration, 1u);

  authority_->AdmitPostJoin(PostJoin("controller"));
  auto controller = Dial();
  Register(*controller, controller_line, {Registration("controller")});
  // Only now does the waiting endpoint get its "OK"; until here it had just the waiting line and
  // the observation.
  EXPECT_EQ(endpoint->ReadLine(), "OK\n");
  EXPECT_EQ(controller->ReadLine(), "OK\n");
  const base::Bytes frame = {0, 0, 0, 1, 'x'};
  ASSERT_TRUE(controller->Send(frame));
  EXPECT_EQ(endpoint->Read(frame.size()), frame);
}

TEST_F(RelayV2ServerTest, APostJoinBodyMustBindTheRegistrationsRouteRoleCapabilityAndRelease) {
  const std::string line = "TW-RELAY/2 post-join endpoint " + Route();
  // Each altered body differs from the default in a single field, so a refusal can be traced to
  // that field.
  AdmittedPostJoinRegistration retry_role = PostJoin("endpoint");
  retry_role.body.RouteRole = "status2_normal_retry";
  AdmittedPostJoinRegistration with_release = PostJoin("endpoint");
  with_release.body.RetryReleaseSHA256 = cspwire::ByteString(Filled(32, 9));
  AdmittedPostJoinRegistration expired = PostJoin("endpoint");
  expired.routeExpiresAtMS = kNowMS;
  struct Case {
    std::string name;
    AdmittedPostJoinRegistration admitted;
    base::Bytes registration;
    std::string error;
  };
  // The first three fail when body and registration are compared. The expired route passes that
  // comparison and is refused only at the waiting observation.
  const std::vector<Case> cases = {
      {"another capability", PostJoin("endpoint"), Registration("endpoint", Filled(32, 0x66)),
       "post-Join Relay route binding rejected"},
      {"another route role", retry_role, Registration("endpoint"),
       "post-Join Relay route binding rejected"},
      {"a release the registration lacks", with_release, Registration("endpoint"),
       "post-Join Relay route binding rejected"},
      {"a route that expires now", expired, Registration("endpoint"),
       "post-Join Relay waiting observation rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority_->AdmitPostJoin(c.admitted);
    auto peer = Dial();
    // Register expects a challenge in every case, so these refusals come after the signature has
    // been sent, not while the registration is read.
    Register(*peer, line, {c.registration});
    ExpectRefused(*peer, c.error);
  }
}

}  // namespace
}  // namespace internetrelay
