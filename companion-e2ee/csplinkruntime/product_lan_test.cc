// The LAN direct product connection against the test Companion's LAN product: on loopback, and
// the same main path between two network namespaces joined by a veth pair.

#include "companion-e2ee/csplinkruntime/product_lan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/timestamp.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspbootstrap/test_values.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"
#include "testing/trust/deployment.h"

namespace csplinkruntime {
namespace lan_test {
namespace {

using companionbootstrap::Companion;
using companionbootstrap::LanProduct;
using std::chrono::milliseconds;

// The expectations below spell this ID out, as in "companion:123456789", so they must change
// together with it.
constexpr std::string_view kID = "123456789";
constexpr int64_t kHourMS = 3600000;

// Comparing texts instead of booleans makes a failed expectation print the error that came back.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Whole seconds only: the division drops the rest, so 1999 ms is written as second 1. Callers that
// need an exact match pass multiples of 1000.
std::string Rfc3339(int64_t ms) {
  return base::FormatTimestamp(base::Timestamp{.seconds = int64_t(ms / 1000)});
}

// Each test starts a Companion, takes the configuration that LanConfig builds for it, changes what
// it is about and calls Connect. ConnectTo does all of this for tests that only vary the
// Companion. The Companion and the link program share the releases and the temporary password,
// while the package has its own clocks.
class LanProductConnectTest : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    // The Companion's time, whole seconds: with the bootstrap's continuous clock standing still
    // it is the LAN time for the whole connection.
    const int64_t now = continuous::UnixMS(continuous::SystemWallClock().Now());
    // For example, 1767225600123 becomes 1767225600000. With a remainder left in, the expected
    // expiry, written in whole seconds, would not stand exactly one hour after this time.
    utc_ms_ = now - now % 1000;
    companion_wall_ =
        std::make_shared<continuous::FakeWallClock>(*continuous::WallTimeOfMS(uint64_t(utc_ms_)));
  }
  void TearDown() override {
    // The session closes while its Companion still exists, and the result of the close is itself
    // checked. Tests that hold their session in a local variable leave this pointer null.
    if (session_) EXPECT_EQ(Text(session_->Close()), "ok");
    session_.reset();
    companion_.reset();
  }

  // The LAN Companion product; `start` runs its start, as in another network namespace.
  void StartCompanion(LanProduct product, std::string listen = "127.0.0.1:0") {
    companionbootstrap::Options o;
    o.mode = companionbootstrap::Mode::kLan;
    // Port 0 in the default lets the system choose a free port; LanConfig reads the real one from
    // the started Companion.
    o.listen = std::move(listen);
    o.computer_id = std::string(kID);
    o.password = cspbootstrap::kTemporary;
    o.argon2id = cspbootstrap::kCheap;
    o.product_release = releases_.Text("tw-companion");
    o.wall = companion_wall_;
    o.product = std::move(product);
    auto started = Companion::Start(std::move(o));
    // This assertion leaves only this function. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE or look at companion_ before they go on.
    ASSERT_TRUE(started) << started.error().Message();
    companion_ = std::move(*started);
  }

  ProductLANConnectConfig LanConfig() {
    // A configuration that is accepted as it stands, so a test that edits one field knows what
    // caused the refusal. Build it after StartCompanion, because the address is read at this
    // moment.
    ProductLANConnectConfig c;
    c.Package = Config();
    c.Admission = releases_.Admission("tw-link");
    // Taken from the admission itself, so that the two agree; the refusal test breaks this
    // agreement from either side.
    c.ProductRelease = c.Admission.local;
    // The fixed address only fills the field for tests without a Companion, which expect to be
    // refused before any connection is tried.
    c.Address = companion_ ? companion_->Address() : "127.0.0.1:1";
    c.ComputerID = std::string(kID);
    c.TemporaryPassword = base::ToBytes(base::AsBytes(cspbootstrap::kTemporary));
    c.AgentDisplayName = "LAN agent";
    // Any value but all zeros would do, since an all-zero digest is refused.
    c.RequestedGrantDigest.fill(0x47);
    // Answers at once without a person and keeps the prompt for later checks. The lambda holds
    // `this`, so the fixture must outlive each connection made with it.
    c.Compare = [this](const ProductComparisonPrompt& prompt) {
      prompts_.push_back(prompt);
      return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
          "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
    };
    c.Timeout = std::chrono::seconds(60);
    return c;
  }

  base::Result<std::shared_ptr<ProductSession>> Connect(const base::Context& ctx,
                                                        ProductLANConnectConfig config) {
    options_.stretch = cspvault::RememberedArgon2id();
    productLANSeams seams;
    seams.link.package = {
        .vault = &options_, .random = &random_, .continuous = clock_, .wall = &wall_};
    seams.handshake.Argon2id = cspbootstrap::kCheap;
    seams.handshake.Clocks.continuous = bootstrap_clock_;
    // A promise takes one value, and a second set_value throws. So at most one connected session
    // in a test may end through its context; the looping tests use the background context and
    // close their sessions themselves.
    seams.closedWithContext = [this](const base::Status& closed) {
      closed_by_context_.set_value(Text(closed));
    };
    return connectProductLANWith(ctx, std::move(config), seams);
  }

  // A package root of its own for each connection: a Companion started anew enrols generation 1
  // again, which the package would refuse after an earlier enrolment with the same Companion.
  void FreshRoot() {
    // The counter rises before it is used, so two passes of a loop get root-1 and root-2. Each is
    // copied from the template and not from the root before it, so no enrolment is carried over.
    root_ = dir_ / ("root-" + std::to_string(++roots_));
    cspvault::CopyTree(template_->path(), root_);
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  }

  // A connection to a fresh Companion of `product`, kept as the test's session.
  base::Status ConnectTo(LanProduct product) {
    FreshRoot();
    StartCompanion(std::move(product));
    if (!companion_) return base::Fail("no Companion");
    auto session = Connect(base::Context::Background(), LanConfig());
    if (!session) return base::Fail(session.error());
    session_ = std::move(*session);
    return base::Ok();
  }

  // Supplies both the Companion's release text and this program's admission, so the two sides fit
  // each other. A second value with a different key serves as the mismatch in the refusal test.
  cspbootstrap::Releases releases_;
  int64_t utc_ms_ = 0;
  std::shared_ptr<continuous::FakeWallClock> companion_wall_;
  std::shared_ptr<continuous::FakeClock> bootstrap_clock_ =
      std::make_shared<continuous::FakeClock>(7'000'000'000);
  std::vector<ProductComparisonPrompt> prompts_;
  std::promise<std::string> closed_by_context_;
  int roots_ = 0;
  std::unique_ptr<Companion> companion_;
  // Declared after companion_, so it is also destroyed before it.
  std::shared_ptr<ProductSession> session_;
};

// The whole road, the session on the Companion's time, and its end with the caller's context.
void ExpectConnectedAndClosedWithTheContext(Companion& companion,
                                            const std::shared_ptr<ProductSession>& session,
                                            const base::CancelFunc& cancel,
                                            std::promise<std::string>& closed, int64_t utc_ms,
                                            size_t logins) {
  // The checks on the living session come first, because the second half ends it and Info fails
  // from then on.
  auto info = session->Info();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Transport, "direct_lan_v1");
  EXPECT_EQ(info->Endpoint, "companion:123456789");
  EXPECT_TRUE(info->SessionID.starts_with("link-")) << info->SessionID;
  EXPECT_EQ(info->ExpiresAt, Rfc3339(utc_ms + kHourMS));
  // Exact equality works only because neither the Companion's wall clock nor the bootstrap clock
  // moves during a test; with running clocks some of the hour would already be gone.
  EXPECT_EQ(session->Remaining(), milliseconds(kHourMS));
  auto discovery = session->Discovery();
  EXPECT_TRUE(discovery) << Text(discovery);

  // The counters are compared only after this wait, so that the Companion has caught up with the
  // logins the link program has already finished.
  auto side = companion.WaitLogins(logins);
  ASSERT_TRUE(side) << side.error().Message();
  ASSERT_TRUE(side->enrolled.has_value());
  EXPECT_EQ(Text(*side->enrolled), "ok");
  EXPECT_EQ(side->logins, logins);
  // The bootstrap connection and one per Login.
  EXPECT_EQ(companion.Accepted(), 1 + logins);

  cancel();
  // The future can be taken from a promise only once, so this helper can run once per test. It
  // also works if the close has already been reported, since the promise keeps the value. The time
  // limit turns a missing report into a failure instead of a hang.
  std::future<std::string> told = closed.get_future();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(told.get(), "ok");
  EXPECT_FALSE(session->Info());
  // The link program's side is closed by now; this waits until the Companion has seen the end of
  // its application connection too.
  auto ended = companion.WaitApplicationEnded();
  ASSERT_TRUE(ended) << ended.error().Message();
}

TEST_F(LanProductConnectTest, JoinsEnrolsLogsInAndClosesWithItsContext) {
  ASSERT_NO_FATAL_FAILURE(StartCompanion({}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto session = Connect(ctx, LanConfig());
  ASSERT_TRUE(session) << session.error().Message();
  // One prompt shows that the person is asked a single time in the whole connection, at the Join
  // and not again at the Login.
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].CompanionPublicID.Wire(), kID);
  EXPECT_EQ(prompts_[0].CompanionDisplayName, "Test Companion");
  EXPECT_FALSE(prompts_[0].SAS.empty());
  ExpectConnectedAndClosedWithTheContext(*companion_, *session, cancel, closed_by_context_, utc_ms_,
                                         1);
}

// After "login enrollment recovery is no longer available" one more connection logs in normally;
// a second such answer ends the call.
TEST_F(LanProductConnectTest, TheRecoveryAnswerLeadsToExactlyOneMoreLogin) {
  // With one refusal the second Login succeeds; with two the second is refused as well and no
  // third is tried. Both passes thus show 2 logins and 3 connections, the bootstrap's included,
  // and differ only in the result and in whether the application started.
  for (const int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    const base::Status connected = ConnectTo({.recovery_unavailable_logins = refused});
    EXPECT_EQ(bool(connected), refused == 1) << Text(connected);
    auto side = companion_->WaitLogins(2);
    ASSERT_TRUE(side) << side.error().Message();
    EXPECT_EQ(side->logins, 2u);
    EXPECT_EQ(side->application_started, refused == 1);
    EXPECT_EQ(companion_->Accepted(), 3u);
    // Closed here because the next pass starts a new Companion in place of this one. After a
    // failed connection there is no session to close.
    if (session_) EXPECT_EQ(Text(session_->Close()), "ok");
    session_.reset();
  }
}

// The Discovery is judged at the LAN time: an expiry equal to it is refused, a second later passes.
TEST_F(LanProductConnectTest, TheDiscoveryExpiryIsJudgedAtTheCompanionsTime) {
  // The step is 1000 ms because Rfc3339 drops milliseconds: an expiry 1 ms later would be written
  // as the same second and be refused too.
  for (const int64_t after_ms : {0, 1000}) {
    SCOPED_TRACE(after_ms);
    const std::string expiry = Rfc3339(utc_ms_ + after_ms);
    const base::Status connected = ConnectTo(
        {.edit_discovery = [expiry](companionapp::DiscoveryOptions& d) { d.expires_at = expiry; }});
    // The caller sees the general Discovery error of the connection, not the expiry error that
    // verifyDirectProductDiscoveryAt returns.
    EXPECT_EQ(Text(connected),
              after_ms == 0 ? "portable Link authenticated Discovery rejected" : "ok");
    if (session_) EXPECT_EQ(Text(session_->Close()), "ok");
    session_.reset();
  }
}

TEST_F(LanProductConnectTest, AFailingInvitationCheckEndsTheConnectionAtTheCompanionsTime) {
  ASSERT_NO_FATAL_FAILURE(StartCompanion({}));
  ProductLANConnectConfig c = LanConfig();
  std::vector<continuous::WallTime> seen;
  c.ValidateInvitation = [&seen](continuous::WallTime at) -> base::Status {
    seen.push_back(at);
    return base::Fail("invitation expired");
  };
  // The check's own error reaches the caller unchanged. It can run only after the password
  // handshake, which supplies the time, so the Companion has accepted one connection by then.
  EXPECT_EQ(Text(Connect(base::Context::Background(), std::move(c))), "invitation expired");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], *continuous::WallTimeOfMS(uint64_t(utc_ms_)));
  // The authenticated connection was closed instead of carrying the Join.
  auto side = companion_->WaitEnrolled();
  ASSERT_TRUE(side) << side.error().Message();
  // The Companion did finish its enrolment step, but with an error: the optional holds a failed
  // status, not nothing.
  EXPECT_FALSE(*side->enrolled);
  EXPECT_EQ(companion_->Accepted(), 1u);
  EXPECT_EQ(side->logins, 0u);
}

// The context ends while the person compares: the Join's effect is refused, nothing is enrolled
// and no Login connection is made.
TEST_F(LanProductConnectTest, AContextEndedDuringTheComparisonStopsBeforeTheLogin) {
  ASSERT_NO_FATAL_FAILURE(StartCompanion({}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ProductLANConnectConfig c = LanConfig();
  // The comparison still returns the answer that other tests succeed with, so only the ended
  // context can stop the connection. The callback keeps its own copy of `cancel`.
  c.Compare = [cancel = cancel](const ProductComparisonPrompt&) {
    cancel();
    return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
        "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
  };
  EXPECT_FALSE(Connect(ctx, std::move(c)));
  auto side = companion_->WaitEnrolled();
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_FALSE(*side->enrolled);
  EXPECT_EQ(companion_->Accepted(), 1u);
  // Nothing of the call is left holding the package.
  auto reopened = Open();
  EXPECT_TRUE(reopened) << Text(reopened);
}

TEST_F(LanProductConnectTest, RefusesTheConfigurationBeforeThePackageOpens) {
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  cspbootstrap::Releases other;
  // The product name stays the same and only the release key differs, so the first row below fails
  // on the release and not on the product.
  other.key = cspproductrelease::testing::ReleaseKey::FromByte(8);
  struct Row {
    std::string name;
    std::function<void(ProductLANConnectConfig&)> edit;
    base::Context ctx = base::Context::Background();
  };
  // Each row spoils one thing in an otherwise accepted configuration. All of them must give the
  // same error, so the row's name in the trace is what tells a failure apart.
  const std::vector<Row> rows = {
      {"an admission of another release",
       [&other](ProductLANConnectConfig& c) { c.Admission = other.Admission("tw-link"); }},
      {"an admission of another product",
       [this](ProductLANConnectConfig& c) { c.Admission = releases_.Admission("tw-companion"); }},
      {"a release of another product",
       [this](ProductLANConnectConfig& c) {
         c.ProductRelease = releases_.Admission("tw-mobile").local;
       }},
      {"an all-zero grant digest", [](ProductLANConnectConfig& c) { c.RequestedGrantDigest = {}; }},
      {"no address", [](ProductLANConnectConfig& c) { c.Address.clear(); }},
      {"no display name", [](ProductLANConnectConfig& c) { c.AgentDisplayName.clear(); }},
      {"no comparison", [](ProductLANConnectConfig& c) { c.Compare = nullptr; }},
      {"an ended context", [](ProductLANConnectConfig&) {}, ended},
  };
  // This path is never created. If a row got as far as opening the package, either the error would
  // be a different one or the directory would appear.
  const std::string absent = dir_.path() + "/absent";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProductLANConnectConfig c = LanConfig();
    c.Package.Root = absent;
    row.edit(c);
    EXPECT_EQ(Text(Connect(row.ctx, std::move(c))),
              "portable Link LAN connection configuration rejected");
    EXPECT_FALSE(std::filesystem::exists(absent));
  }
}

TEST_F(LanProductConnectTest, RefusesAPasswordNotGeneratedBeforeAnyConnection) {
  ASSERT_NO_FATAL_FAILURE(StartCompanion({}));
  std::string upper = cspbootstrap::kTemporary;
  // The same password in capitals must not be accepted as a variant of it. The cast is needed
  // because toupper is undefined for negative char values.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& password : {upper, cspbootstrap::kMobileCode}) {
    SCOPED_TRACE(password);
    ProductLANConnectConfig c = LanConfig();
    c.TemporaryPassword = base::ToBytes(base::AsBytes(password));
    EXPECT_EQ(Text(Connect(base::Context::Background(), std::move(c))),
              "generated temporary bootstrap password required");
  }
  // The Companion was listening at the configured address all along, so a count of zero proves
  // that the passwords were refused before anything was dialled.
  EXPECT_EQ(companion_->Accepted(), 0u);
}

// A Discovery document as the Companion writes it.
base::Bytes Document(const companionapp::DiscoveryOptions& o) {
  // Built through the contract registry, so a row's edit changes the content while the rest keeps
  // the form of a real document.
  auto registry = agentapi::Load();
  EXPECT_TRUE(registry);
  auto discovery = registry->DiscoveryFor(o.endpoint_type, o.endpoint_id, o.session_id,
                                          o.expires_at, o.grant_version, std::nullopt);
  EXPECT_TRUE(discovery) << discovery.error().Message();
  discovery->context_delta.text = R"({"state_revision":0,"observed_at":"2026-12-16T20:00:00Z"})";
  const std::string text = jsonrecord::WriteConventional(*discovery);
  return base::Bytes(text.begin(), text.end());
}

TEST(LanDiscoveryTest, NamesThisCompanionASixteenByteSessionAndALaterExpiry) {
  const auto key = trust::KeyFor(1, trust::kCompanionKey);
  // The public ID in this binding is what the documents' "companion:123456789" is measured
  // against; the display name plays no part in the check.
  auto companion = cspidentity::NewBinding(
      cspidentity::Realm("tw-test"), "companion", cspidentity::PublicID(uint32_t(123456789)), "C",
      key.public_key, 1, std::chrono::system_clock::time_point());
  ASSERT_TRUE(companion);
  // This is 2026-01-01T00:00:00Z, the same instant as the row "an expiry at the time", which must
  // fail, and one millisecond before the row that follows it, which must pass.
  const continuous::WallTime now = *continuous::WallTimeOfMS(1767225600000);
  // Exactly 16 bytes, the one length that passes. The rows with 15 and 17 bytes test both
  // neighbours, and "lnk-" keeps the encoded bytes and changes only the prefix.
  const std::string session16 = "link-" + base::Base64UrlEncode(base::Bytes(16, 0xA5));
  struct Row {
    std::string name;
    std::function<void(companionapp::DiscoveryOptions&)> edit;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"this Companion", [](companionapp::DiscoveryOptions&) {}, "ok"},
      {"another ID",
       [](companionapp::DiscoveryOptions& d) { d.endpoint_id = "companion:123456788"; },
       "direct Companion Discovery identity rejected"},
      {"the bare ID", [](companionapp::DiscoveryOptions& d) { d.endpoint_id = "123456789"; },
       "direct Companion Discovery identity rejected"},
      {"a hybrid", [](companionapp::DiscoveryOptions& d) { d.endpoint_type = "hybrid"; },
       "direct Companion Discovery identity rejected"},
      {"grant version 0", [](companionapp::DiscoveryOptions& d) { d.grant_version = 0; },
       "direct Companion Discovery identity rejected"},
      {"no session after link-", [](companionapp::DiscoveryOptions& d) { d.session_id = "link-"; },
       "direct Companion Discovery identity rejected"},
      {"another prefix",
       [&](companionapp::DiscoveryOptions& d) { d.session_id = "lnk-" + session16.substr(5); },
       "direct Companion Discovery identity rejected"},
      {"a 15-byte session",
       [](companionapp::DiscoveryOptions& d) {
         d.session_id = "link-" + base::Base64UrlEncode(base::Bytes(15, 0xA5));
       },
       "direct Companion Discovery session rejected"},
      {"a 17-byte session",
       [](companionapp::DiscoveryOptions& d) {
         d.session_id = "link-" + base::Base64UrlEncode(base::Bytes(17, 0xA5));
       },
       "direct Companion Discovery session rejected"},
      {"an expiry at the time",
       [](companionapp::DiscoveryOptions& d) { d.expires_at = "2026-01-01T00:00:00Z"; },
       "direct Companion Discovery expiry rejected"},
      {"an expiry a millisecond later",
       [](companionapp::DiscoveryOptions& d) { d.expires_at = "2026-01-01T00:00:00.001Z"; }, "ok"},
  };
  // Every row starts from a document that passes, as the first row confirms, and then applies its
  // edit. The identity error covers the contract check, the decoding and the field checks alike,
  // so a row that expects it does not show which of them refused.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    companionapp::DiscoveryOptions d;
    d.endpoint_id = "companion:123456789";
    d.session_id = session16;
    d.expires_at = "2026-01-01T01:00:00Z";
    row.edit(d);
    EXPECT_EQ(Text(verifyDirectProductDiscoveryAt(Document(d), now, *companion)), row.want);
  }
  companionapp::DiscoveryOptions d;
  d.endpoint_id = "companion:123456789";
  d.session_id = session16;
  // The document's expiry is fine here; what is missing is the time to judge it by.
  EXPECT_EQ(Text(verifyDirectProductDiscoveryAt(Document(d), continuous::WallTime(), *companion)),
            "direct Companion Discovery expiry rejected");
  // An empty document is refused before the contract validator sees it.
  EXPECT_EQ(Text(verifyDirectProductDiscoveryAt({}, now, *companion)),
            "direct Companion Discovery identity rejected");
}

// Two network namespaces joined by a veth pair, the Companion's at 10.200.0.1 and the link
// program's at 10.200.0.2; removed again with the value. Empty where the machine does not let
// the test make them.
class NamespacePair {
 public:
  static std::unique_ptr<NamespacePair> Make() {
    // Making namespaces and moving interfaces needs privileges, so an ordinary user gets null at
    // once and the test is skipped.
    if (geteuid() != 0) return nullptr;
    // The value exists before the first command runs, so on any early return below its destructor
    // removes whatever the steps had made until then.
    auto pair = std::unique_ptr<NamespacePair>(new NamespacePair());
    const std::string c = pair->companion_, l = pair->link_, vc = pair->veth_ + "c",
                      vl = pair->veth_ + "l";
    // The order matters: both namespaces must exist before the ends of the pair move into them,
    // and `ip -n` finds an end only after it has moved. Both ends must be up before traffic can
    // pass.
    const std::vector<std::string> steps = {
        "ip netns add " + c,
        "ip netns add " + l,
        "ip link add " + vc + " type veth peer name " + vl,
        "ip link set " + vc + " netns " + c,
        "ip link set " + vl + " netns " + l,
        "ip -n " + c + " addr add 10.200.0.1/24 dev " + vc,
        "ip -n " + l + " addr add 10.200.0.2/24 dev " + vl,
        "ip -n " + c + " link set " + vc + " up",
        "ip -n " + l + " link set " + vl + " up",
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) return nullptr;
    }
    // The descriptors are what setns takes later. Close-on-exec keeps them out of the programs
    // started by std::system.
    pair->companion_fd_ = ::open(("/run/netns/" + c).c_str(), O_RDONLY | O_CLOEXEC);
    pair->link_fd_ = ::open(("/run/netns/" + l).c_str(), O_RDONLY | O_CLOEXEC);
    if (pair->companion_fd_ < 0 || pair->link_fd_ < 0) return nullptr;
    return pair;
  }
  ~NamespacePair() {
    // Closed before the names are deleted, because an open descriptor would keep a namespace alive
    // without its name.
    if (companion_fd_ >= 0) ::close(companion_fd_);
    if (link_fd_ >= 0) ::close(link_fd_);
    for (const std::string& name : {companion_, link_}) {
      (void)std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
    }
    // A pair that never reached its namespaces is still here.
    (void)std::system(("ip link del " + veth_ + "c >/dev/null 2>&1").c_str());
  }

  // Runs `work` on a thread that entered the namespace; the threads it starts stay there.
  static bool In(int fd, const std::function<void()>& work) {
    bool entered = false;
    // setns changes only the calling thread, so a thread of its own keeps the test's main thread
    // in the original namespace. If entering fails, `work` does not run and the caller gets false.
    std::thread t([&] {
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      if (entered) work();
    });
    // The thread uses `work` and `entered` by reference, so it must end before this function
    // returns.
    t.join();
    return entered;
  }
  int companion() const { return companion_fd_; }
  int link() const { return link_fd_; }

 private:
  // The process ID keeps test processes running side by side apart. Linux allows 15 characters in
  // an interface name, so the ID is cut to five digits: 1234567 gives "twl34567", and "c" or "l"
  // is added for each end.
  NamespacePair()
      : companion_("tw-lan-c-" + std::to_string(getpid())),
        link_("tw-lan-l-" + std::to_string(getpid())),
        veth_("twl" + std::to_string(getpid() % 100000)) {}
  std::string companion_, link_, veth_;
  int companion_fd_ = -1, link_fd_ = -1;
};

using LanDirectNetns = LanProductConnectTest;

TEST_F(LanDirectNetns, ConnectsAcrossTheVethPairWithOneLoginRetry) {
  std::unique_ptr<NamespacePair> pair = NamespacePair::Make();
  if (!pair) GTEST_SKIP() << "network namespaces cannot be made here";
  ASSERT_TRUE(NamespacePair::In(pair->companion(), [&] {
    // The Companion listens from inside its own namespace, and its socket stays there after the
    // helper thread has ended.
    StartCompanion({.recovery_unavailable_logins = 1}, "10.200.0.1:0");
  }));
  // In reports only whether the namespace was entered. A failed assertion inside StartCompanion
  // ends just that function, so its outcome is checked here.
  ASSERT_NE(companion_, nullptr);
  ASSERT_TRUE(companion_->Address().starts_with("10.200.0.1:")) << companion_->Address();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Starts as a failure, so the variable holds a defined result before the other thread assigns to
  // it.
  base::Result<std::shared_ptr<ProductSession>> session = base::Fail("not connected");
  ASSERT_TRUE(NamespacePair::In(pair->link(), [&] { session = Connect(ctx, LanConfig()); }));
  ASSERT_TRUE(session) << session.error().Message();
  // Two logins: the one the Companion answers with the recovery message and the one that succeeds.
  // Together with the bootstrap that makes three connections. The helper can run outside both
  // namespaces because the sockets belong to the namespaces in which they were opened.
  ExpectConnectedAndClosedWithTheContext(*companion_, *session, cancel, closed_by_context_, utc_ms_,
                                         2);
}

}  // namespace
}  // namespace lan_test
}  // namespace csplinkruntime
