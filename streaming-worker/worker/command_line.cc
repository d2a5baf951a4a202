#include "streaming-worker/worker/command_line.h"

#include "base/jsonrecord/record.h"
#include "streaming-worker/worker/owner.h"

namespace worker {

base::Result<std::string> CommandLine(std::string_view value) {
  if (value.empty() || value.size() > kMaxCommand) return base::Fail(ErrCommandFailed);
  // The strict reading wipes its own copy of the strings.
  base::Status valid = jsonrecord::internal::Parse(
      value, jsonrecord::Policy::kStrict, [](jsonrecord::internal::In) { return base::Ok(); });
  if (!valid.has_value()) return base::Fail(ErrCommandFailed);
  std::string line;
  line.reserve(value.size() + 1);
  bool in_string = false, escaped = false;
  for (char c : value) {
    if (in_string) {
      line.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      line.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace worker
