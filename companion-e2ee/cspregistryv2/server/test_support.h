#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_TEST_SUPPORT_H_

// An engine over a store in memory, and the requests a client sends it, for the tests of the
// engine, the front end and the fuzzer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/service.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistryv2::testing {

// A service clock that moves only when told to, or when a release is waited for: the wait
// returns at once with the clock set to the release time, and the test sees every time waited for.
class FakeServiceClock final : public ServiceClock {
 public:
  explicit FakeServiceClock(uint64_t start_ms);
  continuous::WallTime Now() override { return wall_.Now(); }
  boost::asio::awaitable<base::Status> WaitUntil(continuous::WallTime at) override;

  void Advance(std::chrono::nanoseconds by) { wall_.Advance(by); }
  void Set(continuous::WallTime at) { wall_.Set(at); }
  std::vector<continuous::WallTime> waits() const;
  void fail_waits() { fail_waits_ = true; }

 private:
  continuous::FakeWallClock wall_;
  mutable std::mutex mu_;
  std::vector<continuous::WallTime> waits_;
  std::atomic<bool> fail_waits_{false};
};

// A service clock on which no time passes, for the service run on real sockets beside a loaded
// test run: no request misses its start deadline and a release is due at once. By default it
// stands a second after it was made, so that a state and a key window that a server started right
// after it opens lie before it; a test whose clients read fake clocks stands it at their instant.
class StillServiceClock final : public ServiceClock {
 public:
  StillServiceClock() = default;
  explicit StillServiceClock(continuous::WallTime at) : now_(at) {}
  continuous::WallTime Now() override { return now_; }
  boost::asio::awaitable<base::Status> WaitUntil(continuous::WallTime) override {
    co_return base::Ok();
  }

 private:
  const continuous::WallTime now_ = continuous::SystemWallClock().Now() + std::chrono::seconds(1);
};

// A versioned store in memory that counts its writes and can be told to lose compare-and-swaps
// or to offer only the plain one.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(base::Bytes encoded) : encoded_(std::move(encoded)) {}
  base::Result<Loaded> Load() override;
  base::Result<bool> CompareAndSwap(uint64_t version, base::ByteSpan encoded) override;
  base::Result<bool> CompareAndSwapGuarded(uint64_t version, base::ByteSpan encoded,
                                           const RunGuard& guard) override;

  int writes() const { return writes_; }
  int swaps_tried() const { return swaps_tried_; }
  void lose_next(int count) { lose_ = count; }
  base::Bytes encoded() const;
  void set(base::Bytes encoded);

 private:
  mutable std::mutex mu_;
  base::Bytes encoded_;
  uint64_t version_ = 1;
  std::atomic<int> writes_{0};
  std::atomic<int> swaps_tried_{0};
  int lose_ = 0;
};

// A store with only the unguarded compare-and-swap.
class PlainStore : public Store {
 public:
  explicit PlainStore(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)) {}
  base::Result<Loaded> Load() override { return inner_->Load(); }
  base::Result<bool> CompareAndSwap(uint64_t version, base::ByteSpan encoded) override {
    return inner_->CompareAndSwap(version, encoded);
  }

 private:
  std::shared_ptr<MemoryStore> inner_;
};

// The Registry key, an engine for kAudience over a fresh state accepting kRealm, and a client
// identity registered in it or not.
struct EngineFixture {
  explicit EngineFixture(bool plain_store = false);

  registry::TestKeyCustody custody;
  base::FakeRandom random{7};
  std::shared_ptr<MemoryStore> store;
  std::unique_ptr<Engine> engine;

  // A request for `operation` with `payload`, a request ID of 32 copies of `id_byte`, issued at
  // kNowMS for 30 s.
  static base::Bytes Request(std::string_view operation, base::ByteSpan payload, uint8_t id_byte);
  static base::Bytes ChallengeRequestBytes(std::string_view action, const cspidentity::Binding& b,
                                           uint8_t id_byte);

  // Executes at `now_ms` with no run guard and no admissions.
  base::Result<base::Bytes> Execute(base::ByteSpan raw, uint64_t now_ms = kNowMS);
  // The verified body of a response to `raw`.
  ServiceResponseBody Verify(base::ByteSpan raw, base::ByteSpan response) const;
  // Asks a challenge for `action` and returns it decoded.
  IdentityChallenge Challenge(std::string_view action, const cspidentity::Binding& b,
                              uint8_t id_byte, uint64_t now_ms = kNowMS);
  // Registers the identity through challenge and commit.
  void Register(const TestIdentity& identity, uint8_t id_byte);
};

// The message of the error of `r`, or "no error".
inline std::string ErrorText(const base::Result<base::Bytes>& r) {
  return r ? "no error" : r.error().Message();
}

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_TEST_SUPPORT_H_
