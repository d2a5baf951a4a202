#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_CALLS_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_CALLS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

// The argument and result records of the service's methods that the explorer calls.
namespace fileapi {

// The arguments of the calls about one job: "cancel", "searchCancel", "takeNameReview".
struct JobArgs {
  std::string job;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("job", &JobArgs::job)};
};

// The arguments of "trash": the paths, and the user's confirmation.
struct TrashArgs {
  std::vector<std::string> paths;
  bool confirmed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("paths", &TrashArgs::paths),
      jsonrecord::Member("confirmed", &TrashArgs::confirmed),
  };
};

// The arguments of "questionPending".
struct QuestionArgs {
  std::string question;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("question", &QuestionArgs::question)};
};

// The arguments of "searchPoll": the hits from `offset`, at most `limit` of them.
struct SearchPollArgs {
  std::string job;
  int64_t offset = 0, limit = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("job", &SearchPollArgs::job),
      jsonrecord::Member("offset", &SearchPollArgs::offset),
      jsonrecord::Member("limit", &SearchPollArgs::limit),
  };
};

// One path "trash" did not move, and why.
struct TrashFailure {
  std::string path;
  std::string error;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &TrashFailure::path),
      jsonrecord::Member("error", &TrashFailure::error),
  };
};

// The result of "trash": the paths moved and those that were not.
struct TrashReport {
  std::vector<std::string> trashed;
  std::vector<TrashFailure> failed;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("trashed", &TrashReport::trashed),
      jsonrecord::Member("failed", &TrashReport::failed),
  };
};

// The result of "questionPending": whether the question still waits for its answer.
struct PendingResult {
  bool pending = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("pending", &PendingResult::pending)};
};

// The result of a call that starts a job ("searchStart", "paste"): the job to follow.
struct JobStarted {
  std::string job;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("job", &JobStarted::job)};
};

// The arguments of the calls about one gateway or native mount.
struct GatewayIdArgs {
  std::string id;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("id", &GatewayIdArgs::id)};
};

// The result of "webdavNativeUnmount".
struct UnmountedResult {
  bool unmounted = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("unmounted", &UnmountedResult::unmounted)};
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_CALLS_H_
