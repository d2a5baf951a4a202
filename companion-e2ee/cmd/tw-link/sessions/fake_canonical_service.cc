/*
 * Scripted services for the session tests. Each call passes through one shared answer function,
 * which records it under the lock, wakes the waiters and then runs the test's answer outside the
 * lock. The handover fake leaves calls to an embedded plain fake and replays preset results for
 * prepare and commit while counting the commits and retirements.
 */
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"

namespace twlink {

void FakeCanonicalService::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<FakeCanonicalService::Seen> FakeCanonicalService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The minute is real time, whatever a test's fake clock does; false means it ran out.
bool FakeCanonicalService::WaitForCalls(size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_.size() >= count; });
}

linkapi::Result FakeCanonicalService::Completed(const linkapi::Call& call, std::string result) {
  linkapi::Result out{.request_id = call.request_id,
                      .state = std::string(linkapi::kStateCompleted)};
  out.result.text = std::move(result);
  return out;
}

// The record is written before the answer runs, so WaitForCalls() also sees calls that are still
// blocked. The answer is copied and called without the lock, because it may itself call Calls() or
// SetAnswer().
linkapi::Result FakeCanonicalService::answer(const base::Context& ctx, const linkapi::Call& call,
                                             bool bounded, std::chrono::nanoseconds timeout) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({call, bounded, timeout, ctx.Value(localCallBudgetKey)});
    answer = answer_;
  }
  cv_.notify_all();
  return answer ? answer(ctx, call) : Completed(call);
}

linkapi::Result FakeCanonicalService::Call(const base::Context& ctx, const linkapi::Call& call) {
  return answer(ctx, call, false, std::chrono::nanoseconds::zero());
}

base::Result<agentapi::CatalogDocument> FakeCanonicalService::Catalog(std::string_view catalog_id) {
  agentapi::CatalogDocument document;
  document.catalog.id = std::string(catalog_id);
  return document;
}

base::Result<agentapi::Discovery> FakeCanonicalService::Discovery() {
  agentapi::Discovery discovery;
  discovery.endpoint = {.id = "fake-endpoint", .type = "companion"};
  return discovery;
}

// `commit` copies `prepare`, which works because `prepare` is declared first. The two are separate
// afterwards, so a test can let one step fail alone.
FakeLiveHandoverService::FakeLiveHandoverService()
    : prepare(csplinkruntime::ProductSessionInfo{.SessionID = "direct-session",
                                                 .Endpoint = "companion:123456789",
                                                 .ExpiresAt = "2026-12-17T12:00:00Z",
                                                 .Transport = "opaque_framed_relay_v2"}),
      commit(prepare) {
  std::tie(direct_done, close_direct) = base::Context::WithCancel(base::Context::Background());
}

base::Result<std::pair<csplinkruntime::ProductSessionInfo, base::Context>>
FakeLiveHandoverService::prepareLiveHandover(const base::Context& ctx) {
  // Runs before `prepare` is read, so the hook can still change the outcome.
  if (during_prepare) during_prepare(ctx);
  if (!prepare) return base::Fail(prepare.error());
  return std::pair{*prepare, direct_done};
}

// Counts the attempt even when the scripted commit is a failure.
base::Result<csplinkruntime::ProductSessionInfo> FakeLiveHandoverService::commitLiveHandover() {
  {
    std::lock_guard lock(mu_);
    ++commits_;
  }
  return commit;
}

void FakeLiveHandoverService::retireMobileRoute() {
  std::lock_guard lock(mu_);
  ++retires_;
}

int FakeLiveHandoverService::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}
int FakeLiveHandoverService::retires() const {
  std::lock_guard lock(mu_);
  return retires_;
}

}  // namespace twlink
