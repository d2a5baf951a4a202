#ifndef BASE_STOP_SIGNALS_H_
#define BASE_STOP_SIGNALS_H_

#include <signal.h>

#include <initializer_list>
#include <optional>

#include "base/context.h"

namespace base {

// The signals that end a program in order. Made first in `main`, before any thread starts: it
// blocks the signals in the calling thread, the threads started later inherit that, so no thread
// is interrupted by them and only Wait takes them.
//
//   base::StopSignals stop({SIGINT, SIGTERM});
//   ... start the server ...
//   stop.Wait();
//   ... take the server down ...
class StopSignals {
 public:
  explicit StopSignals(std::initializer_list<int> signals);
  // Gives the calling thread back the mask it had.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the signals arrives (or is already pending), takes it and returns its
  // number. From any thread that inherited the mask.
  int Wait() const;
  // As Wait, but gives up when `ctx` ends first, so that the thread waiting can be joined.
  std::optional<int> Wait(const Context& ctx) const;

 private:
  sigset_t signals_;
  sigset_t previous_;
};

}  // namespace base

#endif  // BASE_STOP_SIGNALS_H_
