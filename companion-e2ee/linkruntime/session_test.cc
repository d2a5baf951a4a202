#include "companion-e2ee/linkruntime/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "companion-e2ee/lanlink/rendezvous.h"
#include "companion-e2ee/linkruntime/link_test_support.h"
#include "companion-e2ee/linkruntime/mobile_product_transport.h"
#include "companion-e2ee/linkruntime/product_admission_alias.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/relayserve/relay_peer.h"

namespace linkruntime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::kCheap;
constexpr const char* kComputerID = "123456789";

ConnectEnvironment Cheap() {
  ConnectEnvironment environment;
  environment.handshake.Argon2id = kCheap;
  return environment;
}

std::unique_ptr<relayserve::RelayProcess> StartRelay() {
  auto relay = relayserve::RelayProcess::Start();
  EXPECT_TRUE(relay) << relay.error().Message();
  return relay ? std::move(*relay) : nullptr;
}

std::string Address(const relayserve::RelayProcess& relay) {
  return relay.host() + ":" + std::to_string(relay.port());
}

linkendpoint::Config EndpointConfig(std::string relay) {
  linkendpoint::Config config;
  config.relay = std::move(relay);
  config.computer_id = kComputerID;
  config.categories = {"files", "session"};
  config.argon2id = kCheap;
  return config;
}

// A Mobile with a version 2 offer, reached by its Computer ID.
linkendpoint::Config MobileConfig(std::string relay) {
  linkendpoint::Config config = EndpointConfig(std::move(relay));
  config.endpoint_type = "mobile";
  config.offer_version = 2;
  return config;
}

std::unique_ptr<linkendpoint::Endpoint> StartEndpoint(linkendpoint::Config config) {
  auto endpoint = linkendpoint::Endpoint::Start(std::move(config));
  EXPECT_TRUE(endpoint) << endpoint.error().Message();
  return endpoint ? std::move(*endpoint) : nullptr;
}

Descriptor DescriptorOf(const linkendpoint::Endpoint& endpoint) {
  ParsedDescriptor parsed = ParseDescriptor(base::AsBytes(endpoint.DescriptorJSON()),
                                            continuous::SystemWallClock().Now());
  EXPECT_TRUE(parsed.status) << parsed.status.error().Message();
  return parsed.descriptor;
}

base::ByteSpan Password(const linkendpoint::Config& config) {
  return base::AsBytes(config.password);
}

linkapi::Call FilesList() {
  linkapi::Call call{.request_id = "agent-1", .operation = "companion_files_list"};
  call.arguments.text = R"({"path":"/tmp"})";
  return call;
}

// The Registry-authenticated session time of a Mobile connection, as the system's wall clock
// with a count of its closes.
class CountingSessionClock final : public SessionClock {
 public:
  continuous::WallTime Now() override {
    return zero_ ? continuous::WallTime() : continuous::SystemWallClock().Now();
  }
  void Close() override { closes_.fetch_add(1); }
  int Closes() const { return closes_.load(); }
  void ReadZero() { zero_ = true; }

 private:
  std::atomic<int> closes_{0};
  std::atomic<bool> zero_{false};
};

TEST(DescriptorLinkOverRelay, LANFilesGiveOneComparisonCodeAndCarryACanonicalCall) {
  auto rendezvous = lanlink::StartRendezvous("", false, {});
  ASSERT_TRUE(rendezvous) << rendezvous.error().Message();
  // The one handshake with the engine's default key stretching on both sides.
  linkendpoint::Config config = EndpointConfig((*rendezvous)->Addr());
  config.argon2id = {};
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  std::string dir = ::testing::TempDir() + "link-session-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto files = endpoint->WriteFiles(dir);
  ASSERT_TRUE(files) << files.error().Message();
  ParsedDescriptor parsed = ReadDescriptor(files->first, continuous::SystemWallClock().Now());
  ASSERT_TRUE(parsed.status) << parsed.status.error().Message();
  auto password = ReadPassword(files->second);
  ASSERT_TRUE(password) << password.error().Message();

  auto session = ConnectLANWithProductAdmission(base::Context(), parsed.descriptor, *password,
                                                cspproductadmission::Admission{});
  ASSERT_TRUE(session) << session.error().Message();
  auto code = endpoint->WaitComparisonCode();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ((*session)->ComparisonCode(), *code);
  EXPECT_EQ((*session)->ComparisonCode().size(), 8u);
  EXPECT_EQ((*session)->Descriptor().session_id, "s-1");
  EXPECT_TRUE((*session)->Err());
  EXPECT_FALSE((*session)->Done().Done());

  const linkapi::Result result = (*session)->Service().Call(base::Context(), FilesList());
  EXPECT_EQ(result.state, "completed") << linkapi::WriteResult(result);
  EXPECT_EQ(endpoint->Answered(), 1u);
  // Only a Mobile session carries product streams.
  EXPECT_TRUE(base::Is(MobileProductTransport::For(**session).error(), ErrTransportUnavailable));

  (*session)->Close();
  (*session)->Close();
  EXPECT_TRUE((*session)->Done().Done());
  EXPECT_FALSE(endpoint->WaitEnded());
  ASSERT_TRUE((*rendezvous)->Close());
  std::filesystem::remove_all(dir);
}

TEST(DescriptorLinkOverRelay, EveryAlteredOfferMemberFailsAndLeavesNoRelayConnection) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  using Tree = jsonrecord::Tree;
  const std::string other_digest(64, 'a');
  const std::string other_nonce = base::Base64UrlEncode(base::Bytes(32, 0x11));
  const std::string other_credential = base::Base64UrlEncode(base::Bytes(16, 0x22));
  struct Case {
    const char* member;
    Tree value;  // null: the offer's own value plus one (integers) or moved on
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"endpoint_type", "mobile", &ErrBindingMismatch},
      {"endpoint_id", "endpoint-key-2", &ErrBindingMismatch},
      {"companion_key_id", "endpoint-key-2", &ErrBindingMismatch},
      {"locator", other_digest, &ErrBindingMismatch},
      {"relay_realm_digest", other_digest, &ErrBindingMismatch},
      {"route_binding", other_digest, &ErrBindingMismatch},
      {"session_id", "s-2", &ErrBindingMismatch},
      {"password_generation", 2, &ErrBindingMismatch},
      {"expires_at_unix_ms", 1000, &ErrBindingMismatch},
      {"expires_at_unix_ms", -1000, &e2ee::ErrAuthenticationFailed},
      {"server_nonce", other_nonce, &e2ee::ErrAuthenticationFailed},
      {"credential_id", other_credential, &e2ee::ErrAuthenticationFailed},
      {"native_sequence_base", 7, &e2ee::ErrAuthenticationFailed},
      {"capability_categories", Tree::array({"files"}), &e2ee::ErrAuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    linkendpoint::Config config = EndpointConfig(Address(*relay));
    config.alter_offer = [&c](Tree& offer) {
      if (c.value.is_number_integer() && std::string_view(c.member) == "expires_at_unix_ms") {
        offer[c.member] = offer[c.member].get<int64_t>() + c.value.get<int64_t>();
      } else {
        offer[c.member] = c.value;
      }
    };
    auto endpoint = StartEndpoint(config);
    ASSERT_TRUE(endpoint);
    auto session = ConnectWithProductAdmission(base::Context(), DescriptorOf(*endpoint),
                                               Password(config), {}, Cheap());
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), *c.want)) << session.error().Message();
    EXPECT_EQ(session.error().Message(), c.want->Message());
    EXPECT_FALSE(endpoint->WaitEnded());
  }
}

TEST(DescriptorLinkOverRelay, ASessionIDWithMarkupBindsInItsEscapedForm) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  linkendpoint::Config config = EndpointConfig(Address(*relay));
  config.session_id = "s<1>&2";
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  auto session = ConnectWithProductAdmission(base::Context(), DescriptorOf(*endpoint),
                                             Password(config), {}, Cheap());
  ASSERT_TRUE(session) << session.error().Message();
  auto code = endpoint->WaitComparisonCode();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ((*session)->ComparisonCode(), *code);
}

TEST(DescriptorLinkOverRelay, TheSessionEndsWithItsRelayConnection) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  linkendpoint::Config config = EndpointConfig(Address(*relay));
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  auto session = ConnectWithProductAdmission(base::Context(), DescriptorOf(*endpoint),
                                             Password(config), {}, Cheap());
  ASSERT_TRUE(session) << session.error().Message();
  // The endpoint goes away: its relay connection closes, and with it the session's.
  endpoint.reset();
  ASSERT_TRUE((*session)->Done().WaitFor(relayserve::kBound));
  EXPECT_FALSE((*session)->Err());
  const linkapi::Result after = (*session)->Service().Call(base::Context(), FilesList());
  EXPECT_EQ(after.state, "failed");
  (*session)->Close();
}

TEST(DescriptorLinkOverRelay, AGoodbyeFromTheEndpointEndsTheAgentEndpoint) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  linkendpoint::Config config = EndpointConfig(Address(*relay));
  config.answer = [](const std::string&, const std::string&, const std::string&) {
    return linkendpoint::Answer{"result", R"({"type":"goodbye","payload":{"ok":true}})"};
  };
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  auto session = ConnectWithProductAdmission(base::Context(), DescriptorOf(*endpoint),
                                             Password(config), {}, Cheap());
  ASSERT_TRUE(session) << session.error().Message();
  (void)(*session)->Service().Call(base::Context(), FilesList());
  EXPECT_EQ(endpoint->Answered(), 1u);
  EXPECT_TRUE((*session)->SharedEndpoint()->Closed());
  const linkapi::Result after = (*session)->Service().Call(base::Context(), FilesList());
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(endpoint->Answered(), 1u);
}

TEST(DescriptorLinkOverRelay, RefusalsBeforeTheRelay) {
  linkendpoint::Config config = EndpointConfig("127.0.0.1:1");
  Descriptor descriptor;
  descriptor.version = 1;
  descriptor.profile = "companion_e2ee_v1";
  descriptor.endpoint_type = "companion";
  descriptor.endpoint_id = "endpoint-key-1";
  descriptor.computer_id = kComputerID;
  descriptor.session_id = "s-1";
  descriptor.relay_address = "127.0.0.1:1";
  descriptor.route_handle = "route-0123456789abcdef0123456789";
  descriptor.expires_at = "2999-01-01T00:00:00Z";
  descriptor.grant_version = 1;
  descriptor.password_generation = 1;
  for (size_t size : {7u, 1025u}) {
    auto session = ConnectWithProductAdmission(base::Context(), descriptor, base::Bytes(size, 'p'),
                                               {}, Cheap());
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), ErrBoundedOPAQUEPassword));
  }
  // Nothing listens on port 1: the failure is one before any relay protocol ran.
  auto unreachable =
      ConnectWithProductAdmission(base::Context(), descriptor, Password(config), {}, Cheap());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(base::Is(unreachable.error(), ErrRelayUnavailable)) << unreachable.error().Message();
  descriptor.expires_at = "2000-01-01T00:00:00Z";
  auto expired =
      ConnectWithProductAdmission(base::Context(), descriptor, Password(config), {}, Cheap());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrDescriptorExpired));
}

TEST(DescriptorLinkOverRelay, AMobileByComputerIDGetsItsServiceTypeFromTheOfferedCategories) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  struct Case {
    std::vector<std::string> categories;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{{"exec", "session"}, "hybrid"},
                                         {{"mobile.camera", "session"}, "mobile"}}) {
    linkendpoint::Config config = MobileConfig(Address(*relay));
    config.endpoint_id = "mobile-key-1";
    config.categories = c.categories;
    auto endpoint = StartEndpoint(config);
    ASSERT_TRUE(endpoint);
    auto clock = std::make_shared<CountingSessionClock>();
    auto session = ConnectMobileWithClock(base::Context(), Address(*relay), kComputerID,
                                          "mobile-key-1", Password(config), clock, {}, Cheap());
    ASSERT_TRUE(session) << session.error().Message();
    auto discovery = (*session)->Service().Discovery();
    ASSERT_TRUE(discovery) << discovery.error().Message();
    EXPECT_EQ(discovery->endpoint.type, c.type);
    const Descriptor& built = (*session)->Descriptor();
    EXPECT_EQ(built.endpoint_type, "mobile");
    EXPECT_EQ(built.endpoint_id, "mobile-key-1");
    EXPECT_EQ(built.session_id, "s-1");
    EXPECT_EQ(built.route_handle, endpoint->RouteHandle());
    EXPECT_EQ(built.grant_version, 1);
    const auto expires = base::ParseTimestamp(built.expires_at);
    ASSERT_TRUE(expires) << built.expires_at;
    EXPECT_EQ(expires->seconds * 1000 + expires->nanoseconds / 1000000,
              endpoint->ExpiresAtUnixMS());
    // The session clock is closed once the relay connection has ended.
    (*session)->Close();
    EXPECT_GE(clock->Closes(), 1);
    EXPECT_FALSE(endpoint->WaitEnded());
  }
}

TEST(DescriptorLinkOverRelay, AMobileOfferOfVersionOneOrAnotherEndpointIsRefused) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  struct Case {
    int version;
    const char* expected_endpoint;
    const base::Error* want;
  };
  for (const Case& c :
       {Case{1, "", &ErrMobileProfile}, Case{2, "mobile-key-2", &ErrBindingMismatch}}) {
    SCOPED_TRACE(c.version);
    linkendpoint::Config config = MobileConfig(Address(*relay));
    config.offer_version = c.version;
    auto endpoint = StartEndpoint(config);
    ASSERT_TRUE(endpoint);
    auto session = ConnectMobileWithClock(base::Context(), Address(*relay), kComputerID,
                                          c.expected_endpoint, Password(config),
                                          std::make_shared<CountingSessionClock>(), {}, Cheap());
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), *c.want)) << session.error().Message();
    EXPECT_FALSE(endpoint->WaitEnded());
  }
}

TEST(DescriptorLinkOverRelay, MobileRefusalsBeforeAnyTraffic) {
  const std::string password = "correct horse battery";
  auto clock = std::make_shared<CountingSessionClock>();
  for (const char* id : {"key with space", "key\ttab"}) {
    auto session = ConnectMobileWithClock(base::Context(), "127.0.0.1:1", kComputerID, id,
                                          base::AsBytes(password), clock, {}, Cheap());
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), ErrMobileRequestClock));
  }
  auto zero = std::make_shared<CountingSessionClock>();
  zero->ReadZero();
  auto unclocked = ConnectMobileWithClock(base::Context(), "127.0.0.1:1", kComputerID, "",
                                          base::AsBytes(password), zero, {}, Cheap());
  ASSERT_FALSE(unclocked);
  EXPECT_TRUE(base::Is(unclocked.error(), ErrMobileRequestClock));
  cspconnectioninfo::FixedServiceEndpoint plain;
  auto carrierless = ConnectMobileWithCarrier(base::Context(), "127.0.0.1:1", kComputerID, "",
                                              base::AsBytes(password), clock, {}, plain, Cheap());
  ASSERT_FALSE(carrierless);
  EXPECT_TRUE(base::Is(carrierless.error(), ErrMobileCarrier));
}

// The resolution's waits on a stepped clock: the budget's 10 s and the back-off beside it.
struct SteppedResolve {
  SteppedResolve() { environment.handshake.Clocks.continuous = clock; }

  // Waits for the next back-off and returns it.
  std::chrono::nanoseconds NextWait() {
    EXPECT_TRUE(clock->WaitForPending([](const auto& p) { return p.size() == 2; }));
    return clock->Pending().front();
  }

  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(1000);
  ConnectEnvironment environment = Cheap();
};

TEST(DescriptorLinkOverRelay, ResolutionBacksOffFrom150MillisecondsTo1500) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  SteppedResolve stepped;
  linkendpoint::Config config = MobileConfig(Address(*relay));
  auto connected = std::async(std::launch::async, [&] {
    return ConnectMobileWithClock(base::Context(), Address(*relay), kComputerID, "",
                                  Password(config), std::make_shared<CountingSessionClock>(), {},
                                  stepped.environment);
  });
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(stepped.NextWait());
    stepped.clock->Advance(waits.back());
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{milliseconds(150), milliseconds(300),
                                                          milliseconds(600), milliseconds(1200),
                                                          milliseconds(1500), milliseconds(1500)}));
  // The Mobile registers now; the next attempt finds it.
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  stepped.clock->Advance(stepped.NextWait());
  auto session = connected.get();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ((*session)->Descriptor().route_handle, endpoint->RouteHandle());
}

TEST(DescriptorLinkOverRelay, ResolutionEndsAfterTenSecondsOrAtOnceOnCancellation) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string password = "correct horse battery";
  {
    SteppedResolve stepped;
    auto connected = std::async(std::launch::async, [&] {
      return ConnectMobileWithClock(
          base::Context(), Address(*relay), kComputerID, "", base::AsBytes(password),
          std::make_shared<CountingSessionClock>(), {}, stepped.environment);
    });
    // The budget's own end comes after 150 + 300 + 600 + 1200 + 5 × 1500 ms and 250 ms more.
    std::chrono::nanoseconds waited{0};
    while (waited < seconds(10)) {
      const std::chrono::nanoseconds next = stepped.NextWait();
      waited += next;
      stepped.clock->Advance(next);
    }
    auto session = connected.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Message(),
              "public locator resolution timed out: locator unavailable");
    EXPECT_EQ(waited, seconds(10));
  }
  {
    SteppedResolve stepped;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    auto connected = std::async(std::launch::async, [&, ctx = ctx] {
      return ConnectMobileWithClock(ctx, Address(*relay), kComputerID, "", base::AsBytes(password),
                                    std::make_shared<CountingSessionClock>(), {},
                                    stepped.environment);
    });
    stepped.NextWait();
    cancel();
    auto session = connected.get();
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), base::ErrCanceled)) << session.error().Message();
  }
}

TEST(DescriptorLinkOverRelay, SessionTimeThatVanishesAfterTheHandshakeIsRefused) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  linkendpoint::Config config = MobileConfig(Address(*relay));
  auto endpoint = StartEndpoint(config);
  ASSERT_TRUE(endpoint);
  // Present for the first check, zero once the channel is bound.
  class FadingClock final : public SessionClock {
   public:
    continuous::WallTime Now() override {
      return reads_.fetch_add(1) == 0 ? continuous::SystemWallClock().Now()
                                      : continuous::WallTime();
    }
    void Close() override {}

   private:
    std::atomic<int> reads_{0};
  };
  auto session =
      ConnectMobileWithClock(base::Context(), Address(*relay), kComputerID, "", Password(config),
                             std::make_shared<FadingClock>(), {}, Cheap());
  ASSERT_FALSE(session);
  EXPECT_TRUE(base::Is(session.error(), ErrSessionTime)) << session.error().Message();
}

namespace claims = cspproductrelease::testing;

// Releases signed by one manufacturer key; the link program accepts both endpoint products from
// release 1, and each endpoint the link program.
struct Releases {
  cspproductrelease::Body Body(std::string_view product, uint64_t number) const {
    std::vector<cspproductrelease::Requirement> partners = {{"tw-link", 1}};
    if (product == "tw-link") partners = {{"tw-companion", 1}, {"tw-mobile", 1}};
    return claims::NewBody(product, number, base::Bytes(32, 1), key, partners);
  }
  cspproductrelease::Verified Verified(std::string_view product, uint64_t number = 3) const {
    auto verified =
        cspproductrelease::Verify(claims::SignBody(Body(product, number), key), key.public_key);
    EXPECT_TRUE(verified) << verified.error().Message();
    return verified ? *verified : cspproductrelease::Verified();
  }
  std::string Text(std::string_view product) const {
    return base::Base64UrlEncode(claims::SignBody(Body(product, 5), key));
  }
  claims::ReleaseKey key = claims::ReleaseKey::FromByte(7);
};

TEST(DescriptorLinkOverRelay, ASetAdmissionVerifiesTheEndpointsRelease) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const Releases releases;
  auto admission = NewProductAdmission({releases.key.public_key}, releases.Verified("tw-link"));
  ASSERT_TRUE(admission) << admission.error().Message();
  struct Case {
    std::string release;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {releases.Text("tw-mobile"), false},
                                         {releases.Text("tw-companion"), true}}) {
    SCOPED_TRACE(c.release.substr(0, 16));
    linkendpoint::Config config = EndpointConfig(Address(*relay));
    config.product_release = c.release;
    auto endpoint = StartEndpoint(config);
    ASSERT_TRUE(endpoint);
    auto session = ConnectLANWithProductAdmission(base::Context(), DescriptorOf(*endpoint),
                                                  Password(config), *admission, Cheap());
    EXPECT_EQ(session.has_value(), c.accepted) << (session ? "" : session.error().Message());
    if (!session) {
      EXPECT_FALSE(endpoint->WaitEnded());
      continue;
    }
    // The endpoint bound the link program's own release, which the client hello carried.
    auto code = endpoint->WaitComparisonCode();
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ((*session)->ComparisonCode(), *code);
  }
}

TEST(LinkProductAdmission, RoleReleaseAndKeysAreChecked) {
  const Releases releases;
  const claims::ReleaseKey& key = releases.key;
  auto release = [&](std::string_view product, uint64_t number) {
    return releases.Verified(product, number);
  };
  struct Case {
    const char* product;
    std::vector<base::Bytes> keys;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"tw-mobile", {key.public_key}, &ErrAdmissionRole},
      {"tw-link", {}, &ErrAdmissionUnavailable},
      {"tw-link", {key.public_key, base::Bytes(31, 2)}, &ErrManufacturerRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    auto admission = NewProductAdmission(c.keys, release(c.product, 3));
    ASSERT_FALSE(admission);
    EXPECT_TRUE(base::Is(admission.error(), *c.want)) << admission.error().Message();
  }
  EXPECT_TRUE(base::Is(NewProductAdmission({key.public_key}, {}).error(), ErrAdmissionRole));
  auto admission = NewProductAdmission({key.public_key}, release("tw-link", 3));
  ASSERT_TRUE(admission) << admission.error().Message();
  EXPECT_EQ(admission->LocalProduct(), "tw-link");
  EXPECT_EQ(admission->keys, std::vector<base::Bytes>{key.public_key});
}

}  // namespace
}  // namespace linkruntime
