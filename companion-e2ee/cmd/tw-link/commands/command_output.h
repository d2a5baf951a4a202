#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_COMMAND_OUTPUT_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_COMMAND_OUTPUT_H_

#include <string>

#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace twlink {

// What a successful stand-alone command prints: one compact JSON object and a line feed.
template <jsonrecord::Record T>
base::Status printRecord(base::Writer& out, const T& record) {
  const std::string line = jsonrecord::Write(record) + "\n";
  base::IoResult written = out.Write(base::AsBytes(line));
  if (written.err) return base::Fail(*written.err);
  return base::Ok();
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_COMMAND_OUTPUT_H_
