#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_FAKE_CANONICAL_SERVICE_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_FAKE_CANONICAL_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

namespace twlink {

// A canonical service that records every call and answers through `Answer` (a completed result
// with `{"ok":true}` until a test sets one). This plain form offers neither a bounded call nor a
// remaining lifetime; FakeBoundedService offers both.
class FakeCanonicalService : public canonicalService {
 public:
  struct Seen {
    linkapi::Call call;
    bool bounded = false;
    std::chrono::nanoseconds timeout{0};
    // The budget the call's context carried, if any.
    std::shared_ptr<const localBudget> budget;
  };
  using Answer = std::function<linkapi::Result(const base::Context&, const linkapi::Call&)>;

  void SetAnswer(Answer answer);
  std::vector<Seen> Calls() const;
  // Blocks until `count` calls have begun (a test that fails after a minute of real time).
  bool WaitForCalls(size_t count) const;

  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override;
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog_id) override;
  base::Result<agentapi::Discovery> Discovery() override;

  static linkapi::Result Completed(const linkapi::Call& call,
                                   std::string result = R"({"ok":true})");

 protected:
  linkapi::Result answer(const base::Context& ctx, const linkapi::Call& call, bool bounded,
                         std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Answer answer_;
  std::vector<Seen> calls_;
};

class FakeBoundedService final : public FakeCanonicalService,
                                 public boundedCanonicalService,
                                 public remainingCanonicalService {
 public:
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override {
    return answer(ctx, call, true, timeout);
  }
  std::chrono::nanoseconds Remaining() override { return remaining; }
  std::chrono::nanoseconds remaining{0};
};

// A service that hands its session over as scripted: `prepare` and `commit` answer the two steps
// (the prepared direct session and its end signal until a test changes them), `during_prepare`
// runs inside the prepare, and calls are answered by the plain fake.
class FakeLiveHandoverService final : public liveHandoverService {
 public:
  FakeLiveHandoverService();
  ~FakeLiveHandoverService() override { close_direct(); }

  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override {
    return calls.Call(ctx, call);
  }
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view id) override {
    return calls.Catalog(id);
  }
  base::Result<agentapi::Discovery> Discovery() override { return calls.Discovery(); }
  base::Result<std::pair<csplinkruntime::ProductSessionInfo, base::Context>> prepareLiveHandover(
      const base::Context& ctx) override;
  base::Result<csplinkruntime::ProductSessionInfo> commitLiveHandover() override;
  void retireMobileRoute() override;

  FakeCanonicalService calls;
  base::Context direct_done;
  base::CancelFunc close_direct;
  base::Result<csplinkruntime::ProductSessionInfo> prepare;
  base::Result<csplinkruntime::ProductSessionInfo> commit;
  std::function<void(const base::Context&)> during_prepare;

  int commits() const;
  int retires() const;

 private:
  mutable std::mutex mu_;
  int commits_ = 0, retires_ = 0;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_FAKE_CANONICAL_SERVICE_H_
