#ifndef COMPANION_E2EE_CSPENROLLFLOW_STEP_ONCE_H_
#define COMPANION_E2EE_CSPENROLLFLOW_STEP_ONCE_H_

// A step that a caller's authority must run exactly once, at a time it vouches for: the
// enrolment's activation under its commit authority, and the join's acceptance of an offer under
// the effect attached to the Companion binding.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace cspenrollflow {

using TimedStep = std::function<base::Status(continuous::WallTime)>;

// What a run that broke the exactly-once rule fails with, in the caller's words.
struct OnceTexts {
  // A second call, a call after the authority returned, or a refused time.
  const char* repeated;
  // The step did not run exactly once while the authority ran.
  const char* not_once;
};

// Runs `authority` with a wrapper of `step`. The authority may keep the wrapper or call it from
// another task even after this has returned, so only the first call made while the authority
// runs reaches `step`, which refers to the caller's own state; with `refuse_unset_time` a call
// at the unset time is refused too. The authority's own error wins; otherwise the outcome is
// step's when the wrapper was called exactly once and `step` ran.
inline base::Status runStepOnce(const std::function<base::Status(const TimedStep&)>& authority,
                                const TimedStep& step, bool refuse_unset_time,
                                const OnceTexts& texts) {
  // Shared between the run and the wrapper, which may outlive the run.
  struct State {
    std::mutex mu;
    std::condition_variable completed_cv;
    bool open = true;
    int calls = 0;
    bool ran = false;
    bool completed = false;
    std::optional<base::Status> result;
  };
  auto state = std::make_shared<State>();
  const TimedStep wrapper = [state, step, refuse_unset_time,
                             texts](continuous::WallTime t) -> base::Status {
    {
      std::lock_guard lock(state->mu);
      ++state->calls;
      if (!state->open || state->ran || (refuse_unset_time && t == continuous::WallTime{})) {
        return base::Fail(texts.repeated);
      }
      state->ran = true;
    }
    base::Status result = base::Fail(texts.not_once);
    struct Complete {
      State& s;
      base::Status& r;
      ~Complete() {
        std::lock_guard lock(s.mu);
        s.result = r;
        s.completed = true;
        s.completed_cv.notify_all();
      }
    } complete{*state, result};
    result = step(t);
    return result;
  };

  base::Status own = authority(wrapper);

  std::unique_lock lock(state->mu);
  state->open = false;
  // A step that still runs in another task finishes before its outcome is read.
  if (state->ran) state->completed_cv.wait(lock, [&] { return state->completed; });
  if (!own) return own;
  if (state->calls == 1 && state->ran && state->result) return *state->result;
  return base::Fail(texts.not_once);
}

}  // namespace cspenrollflow

#endif  // COMPANION_E2EE_CSPENROLLFLOW_STEP_ONCE_H_
