#ifndef COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_

// What the runtime tests over socket pairs share.

#include <signal.h>

namespace cspjoinruntime::testing {

// A peer that closes its end makes a write fail instead of killing the test program. Each
// program that includes this ignores the signal before its tests start; a variable of this file
// only, since an inline one would not be initialised where nothing reads it.
namespace {
const bool kPipeSignalIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

}  // namespace cspjoinruntime::testing

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_
