#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_CALLS_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_CALLS_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/method_table.h"
#include "stream-tools/internal/fileservice/write_root.h"

namespace fileservice {

// One write call with its own arguments read: the share they name, and what the call does to
// that share's root under the call's context. `trace` asks for the development trace of a move.
struct WriteCall {
  std::string share;
  std::function<CallAnswer(WriteRoot& root, const base::Context& ctx, bool trace)> act;
};

// Reads a write call's own argument record out of the decoded arguments (DecodeWriteArgs).
using WriteCallReader = base::Result<WriteCall> (*)(const Json& args);

// The reader of the write call `method`; null for a name outside the ten write calls.
WriteCallReader FindWriteCall(std::string_view method);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_CALLS_H_
