#include "companion-e2ee/cspbootstrap/direct.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"
#include "companion-e2ee/cspbootstrap/test_values.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"

namespace cspbootstrap {
namespace {

namespace asio = boost::asio;
using companionbootstrap::Companion;
using companionbootstrap::Mode;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kStart = 5'000'000'000;
constexpr int64_t kUTC = 1767225600000;

cspproductadmission::Admission AdmissionOf(std::string_view product) {
  return Releases().Admission(product);
}

TEST(DirectLanBootstrapTest, TimeReferenceRoundTripAndExpiryBounds) {
  auto clock = std::make_shared<continuous::FakeClock>(kStart);
  const int64_t three_s = nanoseconds(seconds(3)).count();
  struct Case {
    int64_t request, reply, utc, expires;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kStart, kStart + three_s, kUTC, kUTC + 1, true},
      {kStart, kStart + three_s + 1, kUTC, kUTC + 1, false},
      {kStart, kStart - 1, kUTC, kUTC + 1, false},
      {-1, kStart, kUTC, kUTC + 1, false},
      {kStart, kStart, kUTC, kUTC, false},
      {kStart, kStart, kUTC, kUTC + 120000, true},
      {kStart, kStart, kUTC, kUTC + 120001, false},
      {kStart, kStart, 0, 1, false},
  };
  for (const Case& c : cases) {
    auto reference = newDirectTimeReference(clock, c.request, c.reply, c.utc, c.expires);
    EXPECT_EQ(bool(reference), c.accepted) << c.reply - c.request << " " << c.expires - c.utc;
    if (!reference) EXPECT_TRUE(base::Is(reference.error(), ErrLanTime));
  }
  EXPECT_FALSE(newDirectTimeReference(nullptr, kStart, kStart, kUTC, kUTC + 1));
}

TEST(DirectLanBootstrapTest, TimeReferencePlacesTheUTCAtTheLatestMomentAndLasts8Hours) {
  auto clock = std::make_shared<continuous::FakeClock>(kStart + 700);
  auto reference = newDirectTimeReference(clock, kStart, kStart + 700, kUTC, kUTC + 1000);
  ASSERT_TRUE(reference);
  const continuous::WallTime epoch = continuous::WallTime(milliseconds(kUTC)) + nanoseconds(700);
  EXPECT_EQ((*reference)->Now(), epoch);
  clock->Advance(hours(8) - nanoseconds(1));
  EXPECT_EQ((*reference)->Now(), epoch + hours(8) - nanoseconds(1));
  clock->Advance(nanoseconds(1));
  EXPECT_EQ((*reference)->Now(), continuous::WallTime());
  clock->StepBack(hours(1));
  EXPECT_EQ((*reference)->Now(), continuous::WallTime());
}

TEST(DirectLanBootstrapTest, TimeReferenceIsUnusableForGoodAfterTheClockRunsBackOrFails) {
  for (bool fail : {false, true}) {
    auto clock = std::make_shared<continuous::FakeClock>(kStart);
    auto reference = newDirectTimeReference(clock, kStart, kStart, kUTC, kUTC + 1000);
    ASSERT_TRUE(reference);
    clock->Advance(seconds(10));
    EXPECT_EQ((*reference)->Now(), continuous::WallTime(milliseconds(kUTC + 10000)));
    if (fail) {
      clock->FailNext();
    } else {
      clock->StepBack(nanoseconds(1));
    }
    EXPECT_EQ((*reference)->Now(), continuous::WallTime());
    clock->Advance(seconds(10));
    EXPECT_EQ((*reference)->Now(), continuous::WallTime()) << fail;
  }
}

struct Fetched {
  base::Result<cspidentity::Binding> companion = base::Fail(ErrDirectUnavailable);
  int references = 0;
  std::shared_ptr<DirectTimeReference> reference;
};

class DirectFixture {
 public:
  companionbootstrap::Options CompanionOptions() const {
    companionbootstrap::Options options;
    options.mode = Mode::kLan;
    options.password = kTemporary;
    options.argon2id = kCheap;
    options.product_release = Releases().Text("tw-companion");
    return options;
  }
  DirectConfig Config(const Companion& companion) const {
    DirectConfig config;
    config.Address = companion.Address();
    config.ComputerID = std::string(kComputerID);
    config.Password = base::ToBytes(base::AsBytes(kTemporary));
    config.Admission = AdmissionOf("tw-link");
    config.Handshake.Argon2id = kCheap;
    return config;
  }
  // Runs FetchDirect; on success writes `join` on the stream and closes it.
  Fetched Fetch(DirectConfig config, std::string join = "join") {
    Fetched out;
    std::shared_ptr<DirectTimeReference> seen;
    auto inner = config.OnTimeReference;
    config.OnTimeReference = [&](std::shared_ptr<DirectTimeReference> reference) {
      ++out.references;
      seen = reference;
      return inner ? inner(reference) : base::Ok();
    };
    asio::io_context io;
    auto future = asio::co_spawn(
        io,
        [&]() -> cspcarrier::Task<base::Result<cspidentity::Binding>> {
          auto result = co_await FetchDirect(base::Context(), config);
          if (!result) co_return base::Fail(result.error());
          (void)co_await result->Stream->Write(base::AsBytes(join));
          (void)result->Stream->Close();
          co_return std::move(result->Companion);
        },
        asio::use_future);
    io.run();
    out.companion = future.get();
    out.reference = seen;
    return out;
  }
};

TEST(DirectLanBootstrapTest, TheCompanionIsAuthenticatedAndTheStreamCarriesOn) {
  DirectFixture f;
  // The Companion's UTC, and a link program whose continuous clock stands still during the
  // exchange: the reference then answers exactly the Companion's time, and moves with the clock.
  auto wall = std::make_shared<continuous::FakeWallClock>(continuous::WallTime(milliseconds(kUTC)));
  auto clock = std::make_shared<continuous::FakeClock>(kStart);
  auto options = f.CompanionOptions();
  options.wall = wall;
  auto companion = Companion::Start(options);
  ASSERT_TRUE(companion) << companion.error().Message();
  DirectConfig config = f.Config(**companion);
  config.Handshake.Clocks = {clock, wall.get()};
  auto fetched = f.Fetch(config);
  ASSERT_TRUE(fetched.companion) << fetched.companion.error().Message();
  ASSERT_TRUE(fetched.reference);
  EXPECT_EQ(fetched.reference->Now(), continuous::WallTime(milliseconds(kUTC)));
  clock->Advance(seconds(2));
  EXPECT_EQ(fetched.reference->Now(), continuous::WallTime(milliseconds(kUTC + 2000)));
  EXPECT_EQ(fetched.companion->PublicID.Wire(), kComputerID);
  EXPECT_EQ(fetched.companion->Kind, "companion");
  EXPECT_EQ(fetched.references, 1);
  EXPECT_TRUE((*companion)->WaitEnded());
  EXPECT_EQ((*companion)->AfterReply(), "join");
  // Both sides derive the same LAN offer binding from the one placeholder relay.
  auto expected = directBinding(kComputerID, base::AsBytes(kTemporary));
  ASSERT_TRUE(expected);
  const e2ee::OfferBinding sent = (*companion)->SentOffer().Binding();
  EXPECT_EQ(sent.Locator, expected->Binding.Locator);
  EXPECT_EQ(sent.RelayRealmDigest, expected->Binding.RelayRealmDigest);
  EXPECT_EQ(sent.RouteBinding, expected->Binding.RouteBinding);
}

TEST(DirectLanBootstrapTest, RepliesAndOffersOutsideTheProtocolAreRefused) {
  struct Case {
    const char* name;
    std::function<void(companionbootstrap::Options&)> edit;
    const base::Error* expected;  // null: accepted
  };
  const auto pad_to = [](size_t size) {
    return [size](const std::string& record) {
      return record + std::string(size - record.size(), ' ');
    };
  };
  const std::vector<Case> cases = {
      {"4096 bytes", [&](auto& o) { o.direct_plaintext = pad_to(4096); }, nullptr},
      {"4097 bytes", [&](auto& o) { o.direct_plaintext = pad_to(4097); }, &ErrDirectResponse},
      {"agent binding",
       [](auto& o) { o.edit_direct_reply = [](DirectReply& r) { r.companion.Kind = "agent"; }; },
       &ErrDirectIdentity},
      {"another ID",
       [](auto& o) {
         o.edit_direct_reply = [](DirectReply& r) { r.companion.PublicID = 987654321; };
       },
       &ErrDirectIdentity},
      {"not a record",
       [](auto& o) { o.direct_plaintext = [](const std::string&) { return "[]"; }; },
       &ErrDirectIdentity},
      {"expiry at the time",
       [](auto& o) {
         o.edit_direct_reply = [](DirectReply& r) { r.utc_reference_expires_ms = r.utc_unix_ms; };
       },
       &ErrLanTime},
      {"expiry 120001 ms later",
       [](auto& o) {
         o.edit_direct_reply = [](DirectReply& r) {
           r.utc_reference_expires_ms = r.utc_unix_ms + 120001;
         };
       },
       &ErrLanTime},
      {"deadline off by 1 ms", [](auto& o) { o.reply_deadline_delta_ms = 1; }, &ErrDirectResponse},
      {"lifetime 119999",
       [](auto& o) { o.edit_offer = [](e2ee::Offer& offer) { offer.SessionLifetimeMS = 119999; }; },
       &ErrDirectOffer},
      {"route of another password",
       [](auto& o) {
         o.edit_offer = [](e2ee::Offer& offer) {
           auto route = e2ee::TemporaryBootstrapRoute(kDirectPlaceholderRelay, "123456789",
                                                      std::string(48, 'f'));
           offer.RouteBinding = *e2ee::RouteBinding(*route);
         };
       },
       &ErrDirectOffer},
  };
  DirectFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = f.CompanionOptions();
    c.edit(options);
    auto companion = Companion::Start(options);
    ASSERT_TRUE(companion) << companion.error().Message();
    auto fetched = f.Fetch(f.Config(**companion));
    if (c.expected == nullptr) {
      EXPECT_TRUE(fetched.companion) << fetched.companion.error().Message();
      continue;
    }
    ASSERT_FALSE(fetched.companion);
    EXPECT_TRUE(base::Is(fetched.companion.error(), *c.expected))
        << fetched.companion.error().Message();
    EXPECT_EQ(fetched.references, 0);
  }
}

TEST(DirectLanBootstrapTest, AFailingTimeCallbackClosesTheAuthenticatedConnection) {
  DirectFixture f;
  auto companion = Companion::Start(f.CompanionOptions());
  ASSERT_TRUE(companion);
  static const base::Error& kRefused = base::Sentinel("test refuses the time");
  DirectConfig config = f.Config(**companion);
  config.OnTimeReference = [](std::shared_ptr<DirectTimeReference>) {
    return base::Status(base::Fail(kRefused));
  };
  auto fetched = f.Fetch(config);
  ASSERT_FALSE(fetched.companion);
  EXPECT_TRUE(base::Is(fetched.companion.error(), kRefused));
  EXPECT_EQ(fetched.references, 1);
  EXPECT_TRUE((*companion)->WaitEnded());
  EXPECT_EQ((*companion)->Replied(), 1u);
  EXPECT_EQ((*companion)->AfterReply(), "");
}

TEST(DirectLanBootstrapTest, ConfigurationsAreRefusedBeforeAnyConnection) {
  DirectFixture f;
  DirectConfig base_config;
  base_config.Address = "127.0.0.1:1";  // nothing listens: a connection would fail otherwise
  base_config.ComputerID = std::string(kComputerID);
  base_config.Password = base::ToBytes(base::AsBytes(kTemporary));
  base_config.Admission = AdmissionOf("tw-link");
  struct Case {
    const char* name;
    std::function<void(DirectConfig&)> edit;
    const base::Error& expected;
  };
  const std::vector<Case> cases = {
      {"upper-case password",
       [](DirectConfig& c) { c.Password = base::ToBytes(base::AsBytes(std::string(48, 'A'))); },
       e2ee::ErrBootstrapPassword},
      {"Mobile-form password",
       [](DirectConfig& c) { c.Password = base::ToBytes(base::AsBytes("abacus-123-zoom")); },
       e2ee::ErrBootstrapPassword},
      {"empty address", [](DirectConfig& c) { c.Address.clear(); }, ErrDirectUnavailable},
      {"Mobile product", [](DirectConfig& c) { c.Admission = AdmissionOf("tw-mobile"); },
       ErrDirectUnavailable},
      {"bad Computer ID", [](DirectConfig& c) { c.ComputerID = "-1"; }, e2ee::ErrComputerID},
  };
  for (const Case& c : cases) {
    DirectConfig config = base_config;
    c.edit(config);
    auto fetched = f.Fetch(config);
    ASSERT_FALSE(fetched.companion) << c.name;
    EXPECT_TRUE(base::Is(fetched.companion.error(), c.expected))
        << c.name << ": " << fetched.companion.error().Message();
  }
}

}  // namespace
}  // namespace cspbootstrap
