#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_TEST_SUPPORT_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_TEST_SUPPORT_H_

// What the tests of the share layers (read-only, writable, file service, transfers) share.
#include "base/context.h"

namespace readonlyfs {

// The context of calls that a test never cancels.
inline const base::Context kBackground;

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_TEST_SUPPORT_H_
