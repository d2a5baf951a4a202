/*
 * Answers canonical calls from a small script and lets a test control their timing. CallJSON
 * parses a call, waits while calls are held, then builds a result by operation name. One mutex
 * guards the mutable script, counters and records, and one condition variable serves both the held
 * calls and the test's waits on them. Answering "session_end" does not itself end the session:
 * Ended turns true only once completeTerminal is handed the completed result.
 */
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_session.h"

#include <chrono>

#include "base/jsonrecord/record.h"
#include "base/timestamp.h"

namespace twlink {
namespace {

struct CallRecord {
  std::string request_id, operation;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &CallRecord::request_id),
      jsonrecord::Member("operation", &CallRecord::operation),
  };
};

struct StatusResult {
  std::string session_id;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("session_id", &StatusResult::session_id),
  };
};

// Empty optional members are left out, so a completed "session_end" is written with just its
// request_id and state.
struct ResultRecord {
  std::string request_id, state;
  std::optional<StatusResult> result;
  std::string error;
  jsonrecord::Verbatim context_delta;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &ResultRecord::request_id),
      jsonrecord::Member("state", &ResultRecord::state),
      jsonrecord::Member("result", &ResultRecord::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &ResultRecord::error, jsonrecord::kOmitEmpty),
      jsonrecord::Member("context_delta", &ResultRecord::context_delta, jsonrecord::kOmitEmpty),
  };
};

}  // namespace

std::shared_ptr<FakeOwnerSession> FakeOwnerSession::ValidForAnHour(std::string id,
                                                                   continuous::WallClock& clock) {
  // Cut down to whole seconds: at 10:00:00.7 the session expires at 11:00:00, slightly less than
  // an hour later.
  const auto expires =
      std::chrono::floor<std::chrono::seconds>(clock.Now() + std::chrono::hours(1));
  guiSessionFields fields{.ID = id,
                          .SessionID = "session-" + id,
                          .Endpoint = "companion:123456789",
                          .ComputerID = "123456789",
                          .Transport = "relay",
                          .ExpiresAt = base::FormatTimestamp(base::Timestamp::Of(expires)),
                          .StartedAt = clock.Now()};
  return std::make_shared<FakeOwnerSession>(std::move(fields));
}

base::Result<std::string> FakeOwnerSession::CallJSON(const base::Context&, std::string_view call) {
  CallRecord record;
  // Refused before the hold below, so a malformed call never counts as held.
  if (!jsonrecord::ReadLenient(call, record) || record.request_id.empty() ||
      record.operation.empty()) {
    return base::Fail("canonical call required");
  }
  {
    std::unique_lock lock(mu_);
    if (holding_) {
      // Counted and announced before waiting, so WaitUntilHeld can see this call. The wait gives
      // up the mutex, which lets Release take it; cancelling the call's context does not end the
      // wait.
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      --held_;
    }
  }
  ResultRecord result{.request_id = record.request_id, .state = "completed"};
  bool bootstrap = false;
  {
    // Read after the hold, so OfferBootstrap called while a call is held still changes that call's
    // answer.
    std::lock_guard lock(mu_);
    bootstrap = bootstrap_;
  }
  if (record.operation == "session_status") {
    result.result = StatusResult{.session_id = fields_.SessionID};
    if (bootstrap) result.context_delta.text = std::string(kContextDelta);
  } else if (record.operation != "session_end") {
    // An unknown operation is still a successful return: the failure is carried inside the record,
    // unlike the malformed call above.
    result.state = "failed";
    result.error = "operation unavailable";
  }
  return jsonrecord::Write(result);
}

base::Result<std::string> FakeOwnerSession::DiscoveryJSON() {
  std::lock_guard lock(mu_);
  return std::string(bootstrap_ ? kBootstrapDiscovery : kDiscovery);
}

void FakeOwnerSession::OfferBootstrap() {
  std::lock_guard lock(mu_);
  bootstrap_ = true;
}

void FakeOwnerSession::completeTerminal(std::string_view operation,
                                        const completedResultMembers& result) {
  std::lock_guard lock(mu_);
  terminals_.push_back(result);
  // Every result is recorded, but a failed "session_end" or any other operation leaves the session
  // open.
  if (operation == "session_end" && result.state == "completed") ended_ = true;
}

executionLock& FakeOwnerSession::agentExecution() {
  std::lock_guard lock(mu_);
  ++execution_asks_;
  changed_.notify_all();
  return execution_;
}

int FakeOwnerSession::ExecutionAsks() {
  std::lock_guard lock(mu_);
  return execution_asks_;
}

void FakeOwnerSession::WaitUntilExecutionAsked(int count) {
  std::unique_lock lock(mu_);
  // The count is a running total that is never reset, so waiting for a second ask means passing 2.
  changed_.wait(lock, [&] { return execution_asks_ >= count; });
}

void FakeOwnerSession::HoldCalls() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeOwnerSession::WaitUntilHeld(int count) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return held_ >= count; });
}

void FakeOwnerSession::Release() {
  std::lock_guard lock(mu_);
  holding_ = false;
  // Wakes all waiters, since several held calls may be waiting on the same condition variable.
  changed_.notify_all();
}

std::vector<completedResultMembers> FakeOwnerSession::Terminals() {
  std::lock_guard lock(mu_);
  return terminals_;
}

bool FakeOwnerSession::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace twlink
