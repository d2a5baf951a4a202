// The product Login's own steps around the login runtime: the pending Login it starts from, the
// close of a primary stream after status 2, the refusals of the post-Join channels before any
// network step, the relay admission, the identity refresh and the additional Mobile Login.

#include "companion-e2ee/csplinkruntime/product_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion-e2ee/csplinkruntime/product_admission.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace csplinkruntime {
namespace {

using testing::Said;

class ProductLoginTest : public testing::RelayRoadFixture {};

// Records the order of its two closing steps; its write side may refuse to close.
class ClosingStream final : public cspcarrier::Connection {
 public:
  explicit ClosingStream(cspcarrier::Executor executor) : executor_(std::move(executor)) {}
  cspcarrier::Executor executor() override { return executor_; }
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan) override {
    co_return base::IoResult{0, base::ErrEOF};
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return base::IoResult{static_cast<int64_t>(data.size())};
  }
  cspcarrier::Task<base::Status> CloseWrite() override {
    events.push_back("close write");
    if (refuse_write) co_return base::Fail("write side stuck");
    co_return base::Ok();
  }
  base::Status Close() override {
    events.push_back("close");
    return base::Ok();
  }
  std::optional<cspcarrier::Address> LocalAddress() override { return std::nullopt; }
  std::optional<cspcarrier::Address> RemoteAddress() override { return std::nullopt; }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint>) override {
    return base::Ok();
  }
  std::vector<std::string> events;
  bool refuse_write = false;

 private:
  cspcarrier::Executor executor_;
};

TEST_F(ProductLoginTest, APendingLoginOfAnotherStateIsRefusedAndTheAttemptStays) {
  ASSERT_NO_FATAL_FAILURE(Create());
  productPendingLogin stranger{attempt_, std::make_shared<productConnectionTerminalState>(),
                               attempt_->operationContext};
  EXPECT_EQ(Said(runProductLogin(stranger, {})), "portable Link pending Login unavailable");
  EXPECT_EQ(Said(runProductLogin(productPendingLogin{}, {})),
            "portable Link pending Login unavailable");
  EXPECT_EQ(Stage(), stagePrepared);
}

TEST_F(ProductLoginTest, TheStatus2PrimaryIsHalfClosedThenClosed) {
  auto primary = std::make_shared<ClosingStream>(loop_.executor());
  EXPECT_EQ(Said(closeProductStatus2Primary(primary)), "ok");
  EXPECT_EQ(primary->events, (std::vector<std::string>{"close write", "close"}));

  auto stuck = std::make_shared<ClosingStream>(loop_.executor());
  stuck->refuse_write = true;
  EXPECT_EQ(Said(closeProductStatus2Primary(stuck)), "write side stuck");
  EXPECT_EQ(stuck->events, (std::vector<std::string>{"close write", "close"}));

  EXPECT_EQ(Said(closeProductStatus2Primary(nullptr)), "portable Link primary Login unavailable");
}

TEST_F(ProductLoginTest, PostJoinChannelsRefuseBeforeAnyNetworkStep) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // No status-2 reconciliation: the retry is refused without asking the Registry.
  csppostjoin::PreparedRouteSet routes;
  EXPECT_EQ(Said(openPostJoinRetryController(attempt_, caller_, routes, nullptr)),
            "portable Link retry Login Relay unavailable");
  EXPECT_EQ(challenges_, 0);

  auto other_realm = d_.companion;
  other_realm.Realm = cspidentity::Realm("other.test");
  struct Case {
    const char* name;
    cspidentity::Binding agent, companion;
  };
  const Case cases[] = {
      {"an agent binding of kind companion", d_.companion, d_.companion},
      {"bindings of different realms", stored_, other_realm},
  };
  const csppostjoin::PreparedStatus2Reconciliation status2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Said(openProductPostJoinPrimaryController(*package_, caller_, *client_, routes,
                                                        v_.trust, {}, c.agent, c.companion, {})),
              "portable Link post-Join Relay identity rejected");
    EXPECT_EQ(
        Said(openProductPostJoinRetryController(*package_, caller_, *client_, routes, &status2,
                                                v_.trust, {}, c.agent, c.companion, {})),
        "portable Link retry Relay identity rejected");
  }
  EXPECT_EQ(Said(openProductPostJoinRetryController(*package_, caller_, *client_, routes, nullptr,
                                                    v_.trust, {}, stored_, d_.companion, {})),
            "portable Link retry Relay identity rejected");
}

TEST_F(ProductLoginTest, TheRelayAdmissionIsTheOwnReleaseUnderTheArtifactRoot) {
  EXPECT_EQ(Said(productRelayAdmission(cspproductrelease::Verified(), v_.trust)),
            "product admission unavailable");
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  auto own = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody("tw-link", 7, base::Bytes(32, 0x11), key), key),
      key.public_key);
  ASSERT_TRUE(own) << Said(own);
  auto admission = productRelayAdmission(*own, v_.trust);
  ASSERT_TRUE(admission) << Said(admission);
  EXPECT_EQ(admission->local.Product(), "tw-link");
  const cspconnectioninfo::ArtifactRootEntry root = v_.trust.Root();
  ASSERT_EQ(admission->keys.size(), 1u);
  EXPECT_EQ(admission->keys[0], base::Bytes(root.PublicKey.begin(), root.PublicKey.end()));
}

TEST_F(ProductLoginTest, TheIdentityRefreshNeedsALiveContextAndTheAttemptsOwnAgent) {
  ASSERT_NO_FATAL_FAILURE(Create(Agent()));
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  end();
  EXPECT_EQ(Said(refreshConnectedIdentityReceipts(attempt_, ended)),
            "portable Link connected identity refresh unavailable");
  EXPECT_EQ(Said(refreshConnectedIdentityReceipts(attempt_, attempt_->operationContext)),
            "portable Link connected Agent identity unavailable");
}

class FailingTransport final : public ProductLoginTransport {
 public:
  cspcarrier::Task<base::Result<productStream>> Open(const base::Context&) override {
    ++opens;
    co_return base::Fail("the Mobile is gone");
  }
  int opens = 0;
};

TEST_F(ProductLoginTest, TheAdditionalMobileLoginNeedsItsTransportAndCredential) {
  const cspagentvault::AdditionalChannelContinuation continuation;
  FailingTransport transport;
  EXPECT_EQ(Said(runAdditionalMobileProductLogin(caller_, nullptr, &continuation, {}, nullptr)),
            "portable Link additional Mobile Login unavailable");
  EXPECT_EQ(Said(runAdditionalMobileProductLogin(caller_, &transport, nullptr, {}, nullptr)),
            "portable Link additional Mobile Login unavailable");
  EXPECT_EQ(Said(runAdditionalMobileProductLogin(caller_, &transport, &continuation, {}, nullptr)),
            "portable Link additional Mobile transport unavailable");
  EXPECT_EQ(transport.opens, 1);
}

}  // namespace
}  // namespace csplinkruntime
