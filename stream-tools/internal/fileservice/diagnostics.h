#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_DIAGNOSTICS_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_DIAGNOSTICS_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {

inline constexpr size_t kDiagnosticRecords = 64;

// One read-only call as the diagnostics show it.
struct ReadOnlyDiagnosticRecord {
  uint64_t id = 0;
  std::string method;
  std::string stage;
  int64_t age_ms = 0;
  int64_t stage_age_ms = 0;
  bool deadline_expired = false;
  std::string outcome;
  std::map<std::string, int64_t> stage_ms;
  std::map<std::string, uint64_t> stage_calls;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &ReadOnlyDiagnosticRecord::id),
      jsonrecord::Member("method", &ReadOnlyDiagnosticRecord::method),
      jsonrecord::Member("stage", &ReadOnlyDiagnosticRecord::stage),
      jsonrecord::Member("ageMs", &ReadOnlyDiagnosticRecord::age_ms),
      jsonrecord::Member("stageAgeMs", &ReadOnlyDiagnosticRecord::stage_age_ms),
      jsonrecord::Member("deadlineExpired", &ReadOnlyDiagnosticRecord::deadline_expired),
      jsonrecord::Member("outcome", &ReadOnlyDiagnosticRecord::outcome, jsonrecord::kOmitEmpty),
      jsonrecord::Member("stageMs", &ReadOnlyDiagnosticRecord::stage_ms),
      jsonrecord::Member("stageCalls", &ReadOnlyDiagnosticRecord::stage_calls),
  };
};

struct ReadOnlyDiagnosticSnapshot {
  std::vector<ReadOnlyDiagnosticRecord> active;
  std::vector<ReadOnlyDiagnosticRecord> recent;
  uint64_t completed = 0;
  uint64_t dropped = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("active", &ReadOnlyDiagnosticSnapshot::active),
      jsonrecord::Member("recent", &ReadOnlyDiagnosticSnapshot::recent),
      jsonrecord::Member("completed", &ReadOnlyDiagnosticSnapshot::completed),
      jsonrecord::Member("dropped", &ReadOnlyDiagnosticSnapshot::dropped),
  };
};

// The outcome word of a call's final error.
std::string diagnosticOutcome(const std::optional<base::Error>& err);

// A development recorder of the read-only calls that run and the last ones that finished, so
// that a developer sees through the local API which calls hang. It exists only while the
// development switches are on; one mutex guards it and nothing is called out under it.
class ReadOnlyDiagnostics {
 public:
  using Finish = std::function<void(const std::optional<base::Error>&)>;

  explicit ReadOnlyDiagnostics(std::shared_ptr<continuous::Clock> clock)
      : clock_(std::move(clock)) {}

  // The call context to run the operation with (it carries the stage observer) and the function
  // that takes the call's final error; only its first call counts.
  std::pair<base::Context, Finish> begin(const base::Context& ctx, std::string_view method);
  ReadOnlyDiagnosticSnapshot snapshot();

 private:
  struct Active {
    ReadOnlyDiagnosticRecord record;
    int64_t started = 0;
    int64_t stage_started = 0;
    base::Context ctx;
  };

  int64_t Now();
  ReadOnlyDiagnosticRecord AgedLocked(const Active& active, int64_t now) const;
  std::function<void()> EnterStage(uint64_t id, const std::string& name);

  std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  uint64_t sequence_ = 0;
  uint64_t completed_ = 0;
  uint64_t dropped_ = 0;
  std::map<uint64_t, Active> active_;
  std::deque<ReadOnlyDiagnosticRecord> recent_;
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_DIAGNOSTICS_H_
