/*
 * Runs the link program's adoption of an Application route against a test Companion that serves on
 * its own thread, then checks document verification, error wrapping and request identifiers
 * without a route. Open logs a pair in and starts the serving thread, Adopt hands the pair's
 * connection and channel to the code under test, and EndRoute closes what was adopted before it
 * joins the thread. Adoption deadlines run on a fake clock, so the time-out test steps through
 * them without waiting. Outcomes are mostly compared as exact message texts, which makes the
 * wording of each refusal part of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "companion-e2ee/cspvault/test_dir.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/companion/application/application_companion.h"

namespace csplinkruntime {
namespace {

using namespace std::chrono_literals;

// Success and failure both become text, so a single EXPECT_EQ covers the outcome and prints the
// actual message when it differs.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Leaves the attachment, boot generation and channel generation unset. Adoption does without them,
// and the handover tests fill them in through HandoverTarget.
csppostjoin::ApplicationAdoptionTarget Target() {
  csppostjoin::ApplicationAdoptionTarget t;
  t.SupervisorChannelID = cspwire::ByteString(base::Bytes(32, 0x5C));
  t.ApplicationEndpointID = "companion-1";
  t.GrantVersion = 1;
  return t;
}
std::string SessionOf(const csppostjoin::ApplicationAdoptionTarget& t) {
  return "link-" + base::Base64UrlEncode(t.SupervisorChannelID.span());
}

// Only the session is set here. The endpoint type, endpoint ID, grant version and expiry stay at
// the DiscoveryOptions defaults, which have to agree with Target(); the "matching" row further
// down fails if they drift apart.
companionapp::DiscoveryOptions Matching() {
  companionapp::DiscoveryOptions d;
  d.session_id = SessionOf(Target());
  return d;
}

// Produces the same kind of document that verifyProductDiscovery reads, built from the registry's
// own discovery for these options, so a row can change one option and leave the rest valid.
base::Bytes DiscoveryPayload(const companionapp::DiscoveryOptions& o) {
  auto registry = agentapi::Load();
  EXPECT_TRUE(registry);
  auto discovery = registry->DiscoveryFor(o.endpoint_type, o.endpoint_id, o.session_id,
                                          o.expires_at, o.grant_version, std::nullopt);
  EXPECT_TRUE(discovery) << discovery.error().Message();
  discovery->context_delta.text = R"({"state_revision":0,"observed_at":"2026-12-16T20:00:00Z"})";
  const std::string text = jsonrecord::WriteConventional(*discovery);
  return base::Bytes(text.begin(), text.end());
}

// The link program's end of a real login to the test Companion, its application side serving;
// a package for the handover cursor.
class ApplicationAdoptionTest : public testing::PackageFixture {
 protected:
  // Uses fatal assertions, which only leave this function, so tests call it inside
  // ASSERT_NO_FATAL_FAILURE. The previous serving thread must be joined before a second call,
  // because assigning to a joinable std::thread terminates the program.
  void Open(companionapp::ApplicationOptions options) {
    pair_ = std::make_unique<cspapplication::testing::LoggedInPair>();
    ASSERT_TRUE(pair_->ok()) << pair_->failure();
    companion_ = std::make_unique<companionapp::ApplicationCompanion>(
        pair_->companion_channel(), pair_->companion_fd(), std::move(options));
    serve_ = std::thread([this] {
      served_ = companion_->Serve();
      // A Serve that failed shuts down the Companion's end, so the link side is not left waiting
      // for a peer that has stopped answering.
      if (!served_) pair_->ShutdownCompanion();
    });
  }
  // The route ends before the package closes. Only the handover tests fill package_, hence the
  // null check.
  void TearDown() override {
    EndRoute();
    if (package_) EXPECT_TRUE(package_->Close());
  }
  // The order matters: closing the client is what lets Serve return, so joining first could block
  // forever. After a failed adoption adopted_ is empty, and the join then depends on the
  // connection having been closed by the adoption or by the test. Every step is guarded, so a
  // second call does nothing.
  void EndRoute() {
    if (adopted_ && adopted_->client) adopted_->client->Close();
    if (adopted_ && adopted_->bulk) (void)adopted_->bulk->Close();
    if (serve_.joinable()) serve_.join();
    adopted_.reset();
  }
  // The adoption target of the test Companion's catalog, on channel generation `generation`.
  csppostjoin::ApplicationAdoptionTarget HandoverTarget(uint64_t generation) {
    // Reads the attachment and boot values from companion_, so Open must have run first. Passing a
    // generation other than the Companion's own is how a test creates a mismatch.
    csppostjoin::ApplicationAdoptionTarget t = Target();
    t.AttachmentID = cspwire::ByteString(companion_->catalog_attachment());
    t.BootGeneration = cspwire::ByteString(companion_->catalog_boot());
    t.ChannelGeneration = generation;
    return t;
  }
  // Adopts a route to a Companion whose catalog has one endpoint and prepares its handover monitor.
  std::string Handover(bool mobile_not_ready, uint64_t generation) {
    // The qualified name is needed because this class's own Open hides the one that opens a
    // package.
    auto opened = PackageFixture::Open();
    if (!opened) return opened.error().Message();
    package_ = std::move(*opened);
    Open({.discovery = Matching(), .catalog_mobile_not_ready = mobile_not_ready});
    // An adoption failure is returned as the result, so the caller's comparison shows which step
    // failed instead of a misleading handover message.
    if (const std::string adopted = Text(Adopt("companion", Options())); adopted != "ok") {
      return adopted;
    }
    companion_->PublishEndpoint("companion", "available", "transport_restored");
    return Text(prepareProductHandoverMonitor(base::Context::Background(), package_.get(),
                                              adopted_->client, 20s, nullptr, nullptr,
                                              HandoverTarget(generation)));
  }
  std::unique_ptr<LocalPackage> package_;
  // The clock moves only when a test advances it, so the default 20 s never runs out by itself,
  // however slow the machine is.
  productAdoption Options(std::chrono::nanoseconds timeout = 20s) {
    return {.timeout = timeout, .runDirectory = run_.path(), .clock = &clock_};
  }
  // Takes the connection and channel out of the pair, so each Open supports one adoption. On
  // failure adopted_ is left as it was and only the error is returned.
  base::Status Adopt(std::string role, productAdoption options) {
    auto adopted =
        adoptProductApplication(base::Context::Background(), pair_->TakeConnection(),
                                pair_->TakeChannel(), std::move(role), Target(), options);
    if (!adopted) return base::Fail(adopted.error());
    adopted_ = std::move(*adopted);
    return base::Ok();
  }
  // Counts the bulk directories by their name prefix, which shows whether an adoption got far
  // enough to create one.
  size_t BulkDirectories() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(run_.path())) {
      if (entry.path().filename().string().starts_with("application-bulk-")) ++n;
    }
    return n;
  }

  cspvault::testDir run_;
  continuous::FakeClock clock_{1};
  // Declared before companion_, which is built on this pair's channel and descriptor, so the pair
  // is destroyed after it.
  std::unique_ptr<cspapplication::testing::LoggedInPair> pair_;
  std::unique_ptr<companionapp::ApplicationCompanion> companion_;
  std::thread serve_;
  // Written by the serving thread without a lock, so it may be read only after serve_ has been
  // joined.
  base::Status served_;
  std::optional<adoptedApplication> adopted_;
};

TEST_F(ApplicationAdoptionTest, AdoptsTheRouteTheLoginCommittedTo) {
  ASSERT_NO_FATAL_FAILURE(Open({.discovery = Matching()}));
  ASSERT_EQ(Text(Adopt("companion", Options())), "ok");
  EXPECT_EQ(adopted_->projection.endpoint.type, "companion");
  EXPECT_EQ(adopted_->projection.session.id, SessionOf(Target()));
  EXPECT_EQ(BulkDirectories(), 1u);
  // The route carries requests after adoption.
  cspapplication::Message request{.Kind = cspapplication::kRequest,
                                  .RequestID = "after-adoption",
                                  .Method = cspapplication::kDiscovery,
                                  .Payload = base::Bytes{'{', '}'}};
  EXPECT_EQ(Text(adopted_->client->Request(base::Context::Background(), request)), "ok");
}

TEST_F(ApplicationAdoptionTest, ARejectedDiscoveryLeavesNothingRunning) {
  companionapp::DiscoveryOptions other = Matching();
  // The target names "companion-1", so a document for "companion-2" is well formed but belongs to
  // another endpoint.
  other.endpoint_id = "companion-2";
  ASSERT_NO_FATAL_FAILURE(Open({.discovery = other}));
  EXPECT_EQ(Text(Adopt("companion", Options())), "portable Link authenticated Discovery rejected");
  // The client closed the connection: the Companion's Serve ends.
  serve_.join();
  // The join above makes this read valid. A peer that closes the connection counts as an ordinary
  // end of Serve, not as an error.
  EXPECT_EQ(Text(served_), "ok");
}

TEST_F(ApplicationAdoptionTest, WithoutALiveContextOnlyTheChannelCloses) {
  ASSERT_NO_FATAL_FAILURE(Open({.discovery = Matching()}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context ends before adoption starts. The verifier is null as well, yet the channel message
  // comes back, so the context is judged before the verifier matters.
  cancel();
  auto connection = pair_->TakeConnection();
  auto adopted = adoptProductApplicationWithVerifier(ctx, std::move(connection),
                                                     pair_->TakeChannel(), nullptr, Options());
  EXPECT_EQ(Text(adopted), "portable Link Application channel rejected");
  EXPECT_EQ(BulkDirectories(), 0u);
  // The adoption did not end the connection here, so the test has to shut down the Companion's
  // end; otherwise the join in TearDown would wait for Serve.
  pair_->ShutdownCompanion();
}

TEST_F(ApplicationAdoptionTest, WithoutAVerifierDiscoveryIsRejected) {
  ASSERT_NO_FATAL_FAILURE(Open({.discovery = Matching()}));
  // With a live context the missing verifier is reported as a rejected discovery. No shutdown
  // follows, because this refusal closes the connection and so lets the join in TearDown return.
  auto adopted =
      adoptProductApplicationWithVerifier(base::Context::Background(), pair_->TakeConnection(),
                                          pair_->TakeChannel(), nullptr, Options());
  EXPECT_EQ(Text(adopted), "portable Link authenticated Discovery rejected");
}

// The discovery exchange is bounded by the time-out when it lies between 1 ns and 300 s.
TEST_F(ApplicationAdoptionTest, TheTimeOutBoundsDiscovery) {
  // Values outside the range fall back to 300 s: 0, -1 ns and 301 s all give 300 s, while 20 s and
  // 300 s are used as given.
  const struct {
    std::chrono::nanoseconds timeout, bound;
  } rows[] = {{0ns, 300s}, {-1ns, 300s}, {301s, 300s}, {20s, 20s}, {300s, 300s}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    // Joins the previous row's serving thread, which Open needs before it can start another.
    EndRoute();
    // With hold set no discovery answer arrives, so only the clock can end the adoption.
    ASSERT_NO_FATAL_FAILURE(Open({.discovery = Matching(), .hold = true}));
    base::Status adopted;
    // Adopt blocks until its deadline, so it runs on a second thread while this one moves the
    // clock.
    std::thread adopting([&] { adopted = Adopt("companion", Options(row.timeout)); });
    // Waits until the adoption has armed a timer of exactly the bound; advancing earlier would
    // move the clock before the timer existed.
    ASSERT_TRUE(clock_.WaitForPending({row.bound}));
    // Stops 1 ns short of the bound. For 20 s the clock moves 19.999999999 s, and the timer must
    // still be pending with 1 ns left, which rules out an early expiry; the last nanosecond then
    // fires it.
    clock_.Advance(row.bound - 1ns);
    ASSERT_TRUE(clock_.WaitForPending({1ns}));
    clock_.Advance(1ns);
    // The join comes before the read of adopted, which the other thread writes.
    adopting.join();
    EXPECT_EQ(Text(adopted), "portable Link authenticated Discovery rejected");
  }
}

// Each on a package of its own: a cursor keeps the confirmation it recorded.
TEST_F(ApplicationAdoptionTest, AHandoverIsHeldWhenTheMobileMayDetachOnThisChannel) {
  EXPECT_EQ(Handover(false, companionapp::ApplicationCompanion::kChannelGeneration), "ok");
  // The same package and client with the plain target, which carries no attachment, boot or
  // channel generation, give a different message from a refused confirmation.
  EXPECT_EQ(Text(prepareProductHandoverMonitor(base::Context::Background(), package_.get(),
                                               adopted_->client, 20s, nullptr, nullptr, Target())),
            "portable Link handover monitor unavailable");
}

TEST_F(ApplicationAdoptionTest, AHandoverOfAnotherChannelGenerationIsRefused) {
  // The adoption itself succeeds; only the generation, one above the Companion's, makes the
  // confirmation fail.
  EXPECT_EQ(Handover(false, companionapp::ApplicationCompanion::kChannelGeneration + 1),
            "portable Link direct handover confirmation rejected");
}

TEST_F(ApplicationAdoptionTest, AHandoverBeforeTheMobileMayDetachIsRefused) {
  // The generation is right here, so the catalog's not-ready mobile is the only reason left for
  // the refusal.
  EXPECT_EQ(Handover(true, companionapp::ApplicationCompanion::kChannelGeneration),
            "portable Link direct handover confirmation rejected");
}

TEST(ProductDiscoveryVerificationTest, TheDocumentMustNameTheCommittedRoute) {
  const auto target = Target();
  // Each row differs from the matching case in one respect. In "unknown role" the document and the
  // requested role agree on "mobile", so agreement is not enough and the role itself must be an
  // accepted one. The session rows cover a changed last character at equal length and a prefix one
  // character short.
  const struct {
    const char* name;
    std::string role;
    std::function<void(companionapp::DiscoveryOptions&)> edit;
    std::string want;
  } rows[] = {
      {"matching", "companion", [](auto&) {}, "ok"},
      {"another role", "hybrid", [](auto&) {}, "portable Link Discovery projection rejected"},
      {"unknown role", "mobile", [](auto& d) { d.endpoint_type = "mobile"; },
       "portable Link Discovery projection rejected"},
      {"another endpoint", "companion", [](auto& d) { d.endpoint_id = "companion-2"; },
       "portable Link Discovery projection rejected"},
      {"another grant", "companion", [](auto& d) { d.grant_version = 2; },
       "portable Link Discovery projection rejected"},
      {"zero expiry", "companion", [](auto& d) { d.expires_at = "0001-01-01T00:00:00Z"; },
       "portable Link Discovery expiry rejected"},
      {"session one character off", "companion",
       [](auto& d) { d.session_id.back() = d.session_id.back() == 'A' ? 'B' : 'A'; },
       "portable Link Discovery session rejected"},
      {"session one character short", "companion", [](auto& d) { d.session_id.pop_back(); },
       "portable Link Discovery session rejected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so edits do not add up.
    companionapp::DiscoveryOptions d = Matching();
    row.edit(d);
    EXPECT_EQ(Text(verifyProductDiscovery(DiscoveryPayload(d), row.role, target)), row.want);
  }
  // Empty input and valid JSON that names the right endpoint but lacks the rest of the document
  // are both refused as a projection, not as an expiry or session fault.
  EXPECT_EQ(Text(verifyProductDiscovery({}, "companion", target)),
            "portable Link Discovery projection rejected");
  const std::string not_discovery = R"({"endpoint":{"type":"companion","id":"companion-1"}})";
  EXPECT_EQ(Text(verifyProductDiscovery(base::AsBytes(not_discovery), "companion", target)),
            "portable Link Discovery projection rejected");
}

TEST(ProductLinkErrorTest, KeepsOnlyTimeCausesVisible) {
  const base::Error time = cspregistryv2::NewTimeReferenceError(cspregistryv2::kTimeKindNetwork);
  const base::Error clock = cspconnectioninfo::NewClockValidityError(false, true);
  const base::Error plain("socket closed");
  // The wrapper's "outer: " must not reach the final message: only the time cause's own text is
  // appended, as the next comparison shows.
  const base::Error wrapped_time = base::Wrap("outer: %w", time);

  const base::Error a =
      productE2ELinkError("portable Link copied connection rejected", wrapped_time);
  EXPECT_EQ(a.Message(), "portable Link copied connection rejected: " + time.Message());
  EXPECT_TRUE(base::Is(a, time));
  EXPECT_NE(base::As<cspregistryv2::TimeReferenceError>(a), nullptr);

  const base::Error b = productE2ELinkError("portable Link copied connection rejected", clock);
  EXPECT_EQ(b.Message(), "portable Link copied connection rejected: " + clock.Message());
  EXPECT_NE(base::As<cspconnectioninfo::ClockValidityError>(b), nullptr);

  // A time-reference cause wins over a clock-validity one beside it.
  const base::Error both = base::Join({clock, time});
  EXPECT_TRUE(base::Is(productE2ELinkError("m", both), time));
  EXPECT_FALSE(base::Is(productE2ELinkError("m", both), clock));

  // Any other cause is dropped from the text and from the error chain, so neither the message nor
  // base::Is reveals it.
  const base::Error hidden = productE2ELinkError("portable Link copied connection rejected", plain);
  EXPECT_EQ(hidden.Message(), "portable Link copied connection rejected");
  EXPECT_FALSE(base::Is(hidden, plain));
}

// Fills the whole buffer even when it reports failure, so a caller that looked at the bytes and
// ignored the status would be caught.
class ShortRandom final : public base::RandomSource {
 public:
  base::Status Fill(base::MutableByteSpan out) override {
    for (auto& b : out) b = 0xA5;
    if (fail_) return base::Fail(base::Error("short read"));
    return base::Ok();
  }
  bool fail_ = false;
};

TEST(ProductLinkErrorTest, RequestIdentifiersAre24BytesOfTheSource) {
  ShortRandom random;
  auto id = productApplicationRequestID(&random);
  ASSERT_TRUE(id);
  // Base64 turns every 3 bytes into 4 characters, so 24 bytes give 24 / 3 * 4 = 32 characters with
  // no padding.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(*base::Base64UrlDecode(*id), base::Bytes(24, 0xA5));
  random.fail_ = true;
  EXPECT_EQ(Text(productApplicationRequestID(&random)),
            "portable Link product request identity unavailable");
  // Without an argument the default source is used; its bytes are not predictable, so only the
  // length is checked.
  auto system = productApplicationRequestID();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->size(), 32u);
}

}  // namespace
}  // namespace csplinkruntime
