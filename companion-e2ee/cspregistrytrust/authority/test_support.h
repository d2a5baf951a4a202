#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_TEST_SUPPORT_H_

// What the authority store's tests share: a real vault per test (copied from one made with the
// remembered Argon2id stretch), a wall clock the test sets, a fake continuous clock, and trust
// objects verified from the signed test deployment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/verified_producer_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/trust/deployment.h"

// The result of `expr` is an error that is, or wraps, `sentinel`.
#define EXPECT_ERROR(expr, sentinel)                                               \
  do {                                                                             \
    auto result_ = (expr);                                                         \
    ASSERT_FALSE(result_) << #expr;                                                \
    EXPECT_TRUE(base::Is(result_.error(), sentinel)) << result_.error().Message(); \
  } while (false)

namespace cspregistrytrust {

// A wall clock that moves only when the test moves it, in milliseconds; every store it is handed
// to reads the same time.
class TestWall {
 public:
  explicit TestWall(uint64_t ms) : clock_(std::make_shared<continuous::FakeWallClock>()) {
    SetMS(ms);
  }
  void SetMS(uint64_t ms) { clock_->Set(trust::WallMS(ms)); }
  void AdvanceMS(int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }
  uint64_t MS() const { return continuous::UsableUnixMS(clock_->Now()).value_or(0); }
  std::shared_ptr<continuous::WallClock> Source() const { return clock_; }
  // The same time for test peers that take a time function (the test Registry's handlers).
  std::function<continuous::WallTime()> Reading() const {
    return [clock = clock_] { return clock->Now(); };
  }

 private:
  std::shared_ptr<continuous::FakeWallClock> clock_;
};

// A wall clock whose every reading the test computes, for tests that count the readings or act
// while the store reads its clock.
inline std::shared_ptr<continuous::WallClock> Scripted(std::function<continuous::WallTime()> read) {
  return continuous::WallClockReading(std::move(read));
}

inline cspconnectioninfo::VerifiedRegistryBootstrapTrust BootstrapOf(const trust::Deployment& d) {
  auto trust = cspconnectioninfo::verifyRegistryBootstrapArtifactsAt(
      d.profile_bytes, d.manifest_bytes, d.update_bytes, d.registry_endpoint.EndpointID, d.now_ms,
      /*registry_discovery=*/true);
  EXPECT_TRUE(trust) << trust.error().Message();
  return trust ? *trust : cspconnectioninfo::VerifiedRegistryBootstrapTrust();
}

// The issuing Companion's trust, with the deployment's security node selected.
inline cspconnectioninfo::VerifiedProducerTrust ProducerOf(const trust::Deployment& d) {
  auto producer = cspconnectioninfo::NewVerifiedProducerTrust(
      d.companion_profile, d.companion, d.now_ms, d.manifest_envelope, d.update_envelope,
      d.registry_endpoint.EndpointID, d.relay_endpoint);
  EXPECT_TRUE(producer) << producer.error().Message();
  if (!producer) return {};
  auto node = cspconnectioninfo::VerifySecurityNodeForProducerAt(d.node_statement_bytes, *producer,
                                                                 d.Now());
  EXPECT_TRUE(node) << node.error().Message();
  if (!node) return {};
  auto selected = producer->SelectSecurityNodeAt(*node, d.Now());
  EXPECT_TRUE(selected) << selected.error().Message();
  return selected ? *selected : cspconnectioninfo::VerifiedProducerTrust();
}

// Runs `body` on another thread and fails the test, instead of hanging it, when it does not
// return within a generous bound: what a deadlock looks like.
template <typename F>
auto WithinBound(F&& body) -> std::optional<decltype(body())> {
  auto future = std::async(std::launch::async, std::forward<F>(body));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the store did not return: deadlock";
    std::quick_exit(1);
  }
  return future.get();
}

// The fake continuous clock's reading when a test's trust was received.
inline constexpr int64_t kReceivedAt = 1;

class AuthorityStoreTest : public cspvault::StoreFixture {
 protected:
  void SetUp() override {
    cspvault::StoreFixture::SetUp();
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    auto store = Store::newWithClocks(vault_.get(), Clocks());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }
  void TearDown() override {
    if (vault_ != nullptr) {
      EXPECT_TRUE(vault_->Close());
    }
  }

  storeClocks Clocks() const { return storeClocks{continuous_, wall_.Source()}; }

  // The record stored for `audience`, decoded without a time check.
  std::optional<authorityRecord> Stored(std::string_view audience = "tw-registry-test") const {
    auto loaded = vault_->Get(authorityRecordID(audience));
    if (!loaded) return std::nullopt;
    auto decoded = decodeAuthorityRecord(audience, *loaded);
    EXPECT_TRUE(decoded) << decoded.error().Message();
    if (!decoded) return std::nullopt;
    return decoded->second;
  }

  // Writes `plaintext` at `id` behind the store's back.
  void PutRaw(const cspvault::Bytes32& id, base::ByteSpan plaintext,
              std::string purpose = "settings", uint64_t schema = 2) {
    cspvault::Transaction tx;
    tx.Puts.push_back(cspvault::Put{id, std::move(purpose), schema,
                                    base::SecureBytes(plaintext.begin(), plaintext.end())});
    tx.Timestamp = trust::WallMS(wall_.MS());
    ASSERT_TRUE(vault_->Commit(tx));
  }

  trust::Deployment d_ = trust::MakeDeployment();
  TestWall wall_{trust::kDefaultNowMS};
  std::shared_ptr<continuous::FakeClock> continuous_ = std::make_shared<continuous::FakeClock>(1);
  std::unique_ptr<cspvault::Store> vault_;
  Store store_;
};

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_TEST_SUPPORT_H_
