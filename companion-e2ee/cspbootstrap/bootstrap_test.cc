/*
 * Runs both fetch modes against a scripted Companion behind a relay and checks which error each
 * deviation gives. The relay and its front are started once and shared by the suite, while each
 * test starts its own Companions. Most tests take matching options and configuration for a mode,
 * change one thing and compare the resulting error. The retry test instead uses a small relay of
 * its own and a fake clock, and the last test calls the copy text checks directly.
 */
#include "companion-e2ee/cspbootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/tcp_server.h"
#include "companion-e2ee/cspbootstrap/direct.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"
#include "companion-e2ee/cspbootstrap/test_values.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"
#include "testing/relayserve/relay_front.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/trust/deployment.h"

namespace cspbootstrap {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using companionbootstrap::Companion;
using companionbootstrap::Mode;
using std::chrono::milliseconds;

template <typename T>
T Blocking(cspcarrier::Task<T> task) {
  return cspcarrier::RunBlocking(std::move(task));
}

// Records a failure without ending the test, so loops over cases go on to the next one. An
// unexpected success returns early, because there is no error to look at then.
bool Fails(const base::Result<std::string>& result, const base::Error& expected) {
  if (result) {
    ADD_FAILURE() << "fetched although " << expected.Message() << " was expected";
    return false;
  }
  EXPECT_TRUE(base::Is(result.error(), expected)) << result.error().Message();
  return base::Is(result.error(), expected);
}

class CompanionBootstrapTest : public ::testing::Test {
 protected:
  // The relay comes first because the front needs its host and port. The front binds port 0, so
  // its real address is known only after the start and is read through address().
  static void SetUpTestSuite() {
    const Releases releases;
    auto relay = relayserve::RelayProcess::Start();
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = relay->release();
    auto front = relayserve::RelayFront::Start(
        "127.0.0.1:0", relay_->host() + ":" + std::to_string(relay_->port()),
        releases.Admission("tw-relay").Envelope());
    ASSERT_TRUE(front) << front.error().Message();
    front_ = front->release();
  }
  // Also works after a setup that stopped halfway, since deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    // The relay first: its end ends the front's forwarding.
    delete relay_;
    relay_ = nullptr;
    delete front_;
    front_ = nullptr;
  }

  // Has to be paired with Config for the same mode: both pick the password by mode and use the
  // same kCheap parameters, so an unedited pair completes the fetch.
  companionbootstrap::Options CompanionOptions(Mode mode) const {
    companionbootstrap::Options options;
    options.mode = mode;
    options.relay = front_->address();
    options.password = mode == Mode::kPublic ? kMobileCode : kTemporary;
    options.argon2id = kCheap;
    options.product_release = releases_.Text("tw-companion");
    options.admission = releases_.Admission("tw-companion");
    return options;
  }
  // "tw-link" is one of the two products that may act as controller; tests replace the admission
  // to provoke a refusal.
  ClientConfig Config(Mode mode) const {
    ClientConfig config;
    config.RelayAddress = front_->address();
    config.ComputerID = std::string(kComputerID);
    const std::string& password = mode == Mode::kPublic ? kMobileCode : kTemporary;
    config.Password = base::ToBytes(base::AsBytes(password));
    config.Admission = releases_.Admission("tw-link");
    config.Handshake.Argon2id = kCheap;
    return config;
  }
  // Starts a Companion with `options` and fetches from it as `config` says.
  base::Result<std::string> FetchFrom(const companionbootstrap::Options& options,
                                      const ClientConfig& config) {
    // The Companion is a local, so it keeps serving until the fetch has returned.
    auto companion = Companion::Start(options);
    EXPECT_TRUE(companion) << companion.error().Message();
    if (!companion) return base::Fail(companion.error());
    // The temporary Context lives until the end of the full expression, which is after Blocking
    // has finished the task that refers to it.
    return Blocking(options.mode == Mode::kPublic ? FetchPublic(base::Context(), config)
                                                  : Fetch(base::Context(), config));
  }

  static relayserve::RelayProcess* relay_;
  static relayserve::RelayFront* front_;
  Releases releases_;
};
relayserve::RelayProcess* CompanionBootstrapTest::relay_ = nullptr;
relayserve::RelayFront* CompanionBootstrapTest::front_ = nullptr;

// The callback signs a new copy text when the Companion asks for it, and the fetch must return
// exactly that text. A copy prepared earlier would not show that the signing happens during the
// fetch.
TEST_F(CompanionBootstrapTest, BothModesReturnTheCopyTextSignedAtTheFetch) {
  for (Mode mode : {Mode::kRelay, Mode::kPublic}) {
    SCOPED_TRACE(mode == Mode::kRelay ? "relay" : "public");
    auto options = CompanionOptions(mode);
    std::string signed_copy;
    options.copy_text = [&](uint64_t now_ms) {
      const uint64_t wall_ms = uint64_t(continuous::UnixMS(continuous::SystemWallClock().Now()));
      // The subtraction is unsigned, so this limits both directions: a now_ms up to a minute old
      // passes, while one that lies 1 ms ahead wraps to 18446744073709551615 and fails.
      EXPECT_LE(wall_ms - now_ms, 60000u);
      signed_copy = trust::MakeDeployment({.now_ms = now_ms}).copy_text;
      return signed_copy;
    };
    auto copy = FetchFrom(options, Config(mode));
    ASSERT_TRUE(copy) << copy.error().Message();
    EXPECT_EQ(*copy, signed_copy);
    auto decoded = cspconnectioninfo::DecodeCopy(*copy);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body.Companion.PublicID.Wire(), kComputerID);
  }
}

TEST_F(CompanionBootstrapTest, OffersOutsideTheBootstrapAreRefused) {
  struct Case {
    const char* name;
    std::function<void(e2ee::Offer&)> edit;
    const base::Error* expected;  // null: a refusal of the Companion's release
  };
  // Each edit changes one field of an otherwise good offer. The route binding edit turns a final
  // '0' into '1' and any other final digit into '0', so the text always changes, yet stays hex of
  // the same length.
  const std::vector<Case> cases = {
      {"lifetime 119999", [](e2ee::Offer& o) { o.SessionLifetimeMS = 119999; }, &ErrOffer},
      {"no lifetime", [](e2ee::Offer& o) { o.SessionLifetimeMS = 0; }, &ErrOffer},
      {"second category", [](e2ee::Offer& o) { o.CapabilityCategories.push_back("files"); },
       &ErrOffer},
      {"another endpoint", [](e2ee::Offer& o) { o.EndpointID = "987654321"; }, &ErrOffer},
      {"another key", [](e2ee::Offer& o) { o.CompanionKeyID = "987654321"; }, &ErrOffer},
      {"route binding off by one digit",
       [](e2ee::Offer& o) { o.RouteBinding.back() = o.RouteBinding.back() == '0' ? '1' : '0'; },
       &ErrRouteBinding},
      {"no Companion release", [](e2ee::Offer& o) { o.ProductRelease.clear(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = CompanionOptions(Mode::kRelay);
    options.edit_offer = c.edit;
    auto copy = FetchFrom(options, Config(Mode::kRelay));
    if (c.expected != nullptr) {
      Fails(copy, *c.expected);
    } else {
      // A missing release is refused by the admission, which has no sentinel in this package, so
      // the type of the error is checked instead.
      ASSERT_FALSE(copy);
      EXPECT_NE(base::As<cspproductadmission::Rejection>(copy.error()), nullptr)
          << copy.error().Message();
    }
  }
  // Public mode takes any 32-byte route binding, and nothing shorter.
  auto options = CompanionOptions(Mode::kPublic);
  // 64 digits decode to 32 bytes and pass although they belong to no route the client knows; the
  // 62 digits below decode to 31 bytes and are refused.
  options.edit_offer = [](e2ee::Offer& o) { o.RouteBinding = std::string(64, 'e'); };
  EXPECT_TRUE(FetchFrom(options, Config(Mode::kPublic)));
  options.edit_offer = [](e2ee::Offer& o) { o.RouteBinding = std::string(62, 'e'); };
  Fails(FetchFrom(options, Config(Mode::kPublic)), ErrRouteBinding);
}

TEST_F(CompanionBootstrapTest, ReplyBodiesAreDecodedStrictly) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> plaintext;
    const base::Error* expected;  // null: the copy is returned
  };
  // The bodies are joined as plain text without escaping. In the line feed case the JSON holds a
  // backslash and an n, so it parses well and the decoded line feed is what validCopy refuses.
  const std::vector<Case> cases = {
      {"trailing white space",
       [](const std::string& copy) { return "{\"connection_info\":\"" + copy + "\"} \n\t"; },
       nullptr},
      {"second member",
       [](const std::string& copy) {
         return "{\"connection_info\":\"" + copy + "\",\"note\":\"x\"}";
       },
       &ErrConnectionInfo},
      {"second value",
       [](const std::string& copy) { return "{\"connection_info\":\"" + copy + "\"}{}"; },
       &ErrConnectionInfo},
      {"copy ending in a line feed",
       [](const std::string& copy) { return "{\"connection_info\":\"" + copy + "\\n\"}"; },
       &ErrConnectionInfo},
      {"copy of 393217 bytes",
       [](const std::string& copy) {
         // Pads to exactly one byte over the limit: a copy of 1000 bytes gets 392217 more, 393217
         // in total. The next case adds one fewer and so reaches the limit itself.
         return "{\"connection_info\":\"" + copy + std::string(kMaxCopy + 1 - copy.size(), 'A') +
                "\"}";
       },
       &ErrConnectionInfo},
      // The longest well-formed copy passes the form and fails only its signature.
      {"copy of 393216 bytes",
       [](const std::string& copy) {
         return "{\"connection_info\":\"" + copy + std::string(kMaxCopy - copy.size(), 'A') + "\"}";
       },
       &ErrConnectionInfoIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = CompanionOptions(Mode::kRelay);
    options.reply_plaintext = c.plaintext;
    auto copy = FetchFrom(options, Config(Mode::kRelay));
    if (c.expected == nullptr) {
      EXPECT_TRUE(copy) << copy.error().Message();
    } else {
      Fails(copy, *c.expected);
    }
  }
}

TEST_F(CompanionBootstrapTest, RepliesThatDoNotMatchTheRequestAreRefused) {
  // One millisecond either way is enough, as the deadline is compared for equality and not within
  // a tolerance. ErrResponse also covers a reply that does not open, so the test does not tell the
  // two apart.
  for (int64_t delta : {-1, 1}) {
    auto options = CompanionOptions(Mode::kRelay);
    options.reply_deadline_delta_ms = delta;
    Fails(FetchFrom(options, Config(Mode::kRelay)), ErrResponse);
  }
  auto options = CompanionOptions(Mode::kRelay);
  options.reply_request_id = "other";
  Fails(FetchFrom(options, Config(Mode::kRelay)), ErrResponse);
}

// The expected error arises at the very end of exchange. The grouped form therefore passes
// normalization, the offer checks and the handshake, because both sides use it, and fails only
// against the ID in the signed copy.
TEST_F(CompanionBootstrapTest, AGroupedComputerIDNeverMatchesThePublicID) {
  auto options = CompanionOptions(Mode::kRelay);
  options.computer_id = "123-456-789";
  ClientConfig config = Config(Mode::kRelay);
  config.ComputerID = "123-456-789";
  Fails(FetchFrom(options, config), ErrConnectionInfoIdentity);
}

TEST_F(CompanionBootstrapTest, ConfigurationsAreRefusedBeforeAnyTraffic) {
  // Nothing listens at the relay address: any attempt to reach it would fail otherwise.
  ClientConfig relay = Config(Mode::kRelay);
  // The expected errors are specific sentinels, so a failed connection to this address could not
  // be mistaken for one of them.
  relay.RelayAddress = "127.0.0.1:1";
  ClientConfig mobile_code = relay;
  mobile_code.Password = base::ToBytes(base::AsBytes(kMobileCode));
  // The Mobile form is refused in validate, where the route is derived from the password.
  Fails(Blocking(Fetch(base::Context(), mobile_code)), e2ee::ErrBootstrapPassword);

  // Keeps the relay mode password, which does not have the form public mode asks for.
  ClientConfig public_hex = relay;
  Fails(Blocking(FetchPublic(base::Context(), public_hex)), ErrPublicConfiguration);

  ClientConfig companion_product = relay;
  companion_product.Admission = releases_.Admission("tw-companion");
  Fails(Blocking(Fetch(base::Context(), companion_product)), ErrControllerProduct);
  // With a password of the right form, the product alone is left as the reason for the refusal.
  companion_product.Password = base::ToBytes(base::AsBytes(kMobileCode));
  Fails(Blocking(FetchPublic(base::Context(), companion_product)), ErrPublicConfiguration);

  for (bool public_mode : {false, true}) {
    ClientConfig two = relay;
    if (public_mode) two.Password = base::ToBytes(base::AsBytes(kMobileCode));
    // The values of the two carriers do not matter, since their number is refused before either is
    // used. Relay mode meets that check in dialRelayWithProductAdmission, public mode already in
    // dialPublic.
    two.RelayCarriers.resize(2);
    Fails(Blocking(public_mode ? FetchPublic(base::Context(), two) : Fetch(base::Context(), two)),
          ErrCarrier);
  }
}

// A relay that resolves every locator and then answers every registration as unavailable.
class UnavailableRelay {
 public:
  explicit UnavailableRelay(std::string acknowledgement_claim)
      : claim_(std::move(acknowledgement_claim)) {
    auto server = base::TcpServer::ListenLoopback({});
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    // The handler answers one line per connection. Capturing this is sound because the atomic
    // member makes the class neither copyable nor movable.
    server_->Start([this](asio::ip::tcp::socket& socket, base::Context) -> asio::awaitable<void> {
      asio::streambuf buffer;
      co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      std::string reply = "ERR registration unavailable\n";
      // A resolve gets "OK", 64 digits and the relay's claim; any other line counts as a dial and
      // gets the refusal that dialPublic retries.
      if (line.starts_with("TW-RELAY/1 resolve ")) {
        reply = "OK " + std::string(64, 'a') + " " + claim_ + "\n";
      } else {
        ++dials_;
      }
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    });
  }
  std::string Address() const { return server_->address(); }
  int dials() const { return dials_.load(); }

 private:
  std::string claim_;
  // Atomic because the server's handler counts while the test thread reads.
  std::atomic<int> dials_{0};
  // Declared last and so destroyed first, while the claim and the counter its handler uses still
  // exist.
  std::unique_ptr<base::TcpServer> server_;
};

TEST_F(CompanionBootstrapTest, UnavailableRegistrationsAreAskedEvery100msFor3s) {
  const Releases releases;
  UnavailableRelay relay(releases.Admission("tw-relay").Envelope());
  auto clock = std::make_shared<continuous::FakeClock>(1000000000);
  ClientConfig config;
  config.RelayAddress = relay.Address();
  config.ComputerID = std::string(kComputerID);
  config.Password = base::ToBytes(base::AsBytes(kMobileCode));
  config.Admission = releases.Admission("tw-link");
  config.Handshake.Clocks.continuous = clock;
  // Declared after the relay, the clock and the configuration. The future's destructor waits for
  // the thread, so what the thread refers to outlives it even when an assertion leaves the test
  // early.
  auto fetched = std::async(std::launch::async,
                            [&] { return Blocking(FetchPublic(base::Context(), config)); });
  const auto wait = std::chrono::nanoseconds(kPublicWait);
  // Each step waits until the search sleeps, checks the count of dials and only then moves the
  // clock, so the two threads cannot run past each other.
  for (int step = 1; step <= 30; ++step) {
    // The search's wait, and at its last step the budget ending at the same moment.
    const size_t expected = step == 30 ? 2 : 1;
    ASSERT_TRUE(clock->WaitForPending(
        [&](const std::vector<std::chrono::nanoseconds>& pending) {
          return size_t(std::count(pending.begin(), pending.end(), wait)) == expected;
        },
        std::chrono::seconds(20)))
        << "step " << step << ": "
        << (fetched.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                ? fetched.get().error().Message()
                : "still searching");
    EXPECT_EQ(relay.dials(), step);
    clock->Advance(kPublicWait);
  }
  auto result = fetched.get();
  ASSERT_FALSE(result);
  // The relay's own refusal has to come through as the last error, not the general ErrPublicRoute.
  EXPECT_EQ(framedrelay::RegistrationCode(result.error()), framedrelay::kCodeUnavailable)
      << result.error().Message();
  EXPECT_EQ(relay.dials(), 30);
}

TEST_F(CompanionBootstrapTest, FormOfTheCopyText) {
  const std::string prefix(cspconnectioninfo::kCopyTextPrefix);
  struct Case {
    std::string copy;
    bool valid;
  };
  // The prefix alone is too short and one more byte is enough, which holds only for a prefix of 15
  // bytes against the minimum of 16. The last text is 19 bytes long, so it can fail only on its
  // prefix.
  const std::vector<Case> cases = {
      {prefix + "A", true},
      {prefix, false},
      {prefix + std::string(kMaxCopy - prefix.size(), 'A'), true},
      {prefix + std::string(kMaxCopy + 1 - prefix.size(), 'A'), false},
      {prefix + "AAAA\n", false},
      {prefix + "AA\rAA", false},
      {"TW-LINK-JOIN-2:AAAA", false},
  };
  for (const Case& c : cases) {
    // Prints the size because the longest texts here have more than 393000 bytes.
    EXPECT_EQ(validCopy(c.copy), c.valid) << c.copy.size();
  }
  const auto deployment = trust::MakeDeployment();
  EXPECT_TRUE(verifyCopyForID(deployment.copy_text, kComputerID, deployment.Now()));
  EXPECT_TRUE(base::Is(verifyCopyForID(deployment.copy_text, "987654321", deployment.Now()).error(),
                       ErrConnectionInfoIdentity));
  // The copy and the ID are good, so the default time alone causes this refusal, and it gives
  // ErrConnectionInfo rather than the identity error.
  EXPECT_TRUE(
      base::Is(verifyCopyForID(deployment.copy_text, kComputerID, {}).error(), ErrConnectionInfo));
}

}  // namespace
}  // namespace cspbootstrap
