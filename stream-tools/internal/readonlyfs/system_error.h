#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_SYSTEM_ERROR_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_SYSTEM_ERROR_H_

#include <optional>
#include <string_view>

#include "base/error.h"

namespace readonlyfs {

// The system error number behind a failure that the share roots pass on unchanged, so that
// callers (the writable roots' classification among them) can still tell ENOSPC from EACCES.
struct SystemError : base::ErrorDetail {
  explicit SystemError(int code) : code(code) {}
  int code;
};

// A failed call on a name: the system's own text.
base::Error SystemFailure(int code);
// A failed operation on a named descriptor: "<op> <descriptor>: <system text>".
base::Error SystemFailure(std::string_view op, std::string_view descriptor, int code);

// The system error number in the cause chain of `err`, if any.
std::optional<int> ErrnoOf(const base::Error& err);
inline bool IsErrno(const base::Error& err, int code) { return ErrnoOf(err) == code; }

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_SYSTEM_ERROR_H_
