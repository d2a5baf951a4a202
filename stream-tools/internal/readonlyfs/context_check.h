#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_CONTEXT_CHECK_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_CONTEXT_CHECK_H_

#include "base/context.h"
#include "base/result.h"

namespace readonlyfs {

// The context's own error once it has ended; share operations check it before they begin and
// between steps.
inline base::Status CheckContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_CONTEXT_CHECK_H_
