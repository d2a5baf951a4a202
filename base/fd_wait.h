#ifndef BASE_FD_WAIT_H_
#define BASE_FD_WAIT_H_

#include <sys/types.h>

#include "base/context.h"
#include "base/result.h"

namespace base {

// Blocks until `fd` can be read without blocking (data, its end or an error, which the read then
// tells) or `ctx` ends, which fails with the context's error. This is what lets a thread that
// reads a pipe or a terminal be stopped and joined: a plain read cannot be interrupted.
Status WaitReadable(const Context& ctx, int fd);

// Blocks until the child `pid` has exited, without reaping it, or `ctx` ends, which fails with
// the context's error. The caller reaps it afterwards and must not have reaped it before.
Status WaitChildExit(const Context& ctx, pid_t pid);

}  // namespace base

#endif  // BASE_FD_WAIT_H_
