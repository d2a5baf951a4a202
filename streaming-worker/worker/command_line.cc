/*
 * Checks a command's size and JSON syntax before building the compact line that Owner::command
 * writes to a child.
 */
#include "streaming-worker/worker/command_line.h"

#include "base/jsonrecord/compact.h"
#include "base/jsonrecord/record.h"
#include "streaming-worker/worker/owner.h"

namespace worker {

base::Result<std::string> CommandLine(std::string_view value) {
  // The bound counts the bytes before compaction, so 65536 bytes fail even if most are spaces.
  if (value.empty() || value.size() > kMaxCommand) return base::Fail(ErrCommandFailed);
  // The strict reading wipes its own copy of the strings.
  base::Status valid = jsonrecord::internal::Parse(
      value, jsonrecord::Policy::kStrict, [](jsonrecord::internal::In) { return base::Ok(); });
  if (!valid.has_value()) return base::Fail(ErrCommandFailed);
  std::string line = jsonrecord::WithoutSpace(value);
  line.push_back('\n');
  return line;
}

}  // namespace worker
