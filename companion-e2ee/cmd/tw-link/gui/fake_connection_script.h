#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_CONNECTION_SCRIPT_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_CONNECTION_SCRIPT_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/gui/link_connect_routine.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"

namespace twlink {

// How a scripted connection goes: it hands over `session` (when set, also a null one with
// `handOver`), or ends at once with `failure` or with `succeed`; otherwise it waits. A connection
// that handed its session over runs until the session's "session_end" completed (then it succeeds)
// or its context ends (then it fails with the context's error).
struct fakeConnectionScript {
  std::shared_ptr<linkApplicationSession> session;
  bool handOver = false;
  std::optional<base::Error> failure;
  // Ends at once, well, without a session.
  bool succeed = false;
};

// What one scripted connection saw and did; read through the fake's lock.
struct fakeConnectionRun {
  std::vector<std::string> args;
  std::string input;  // everything read from standard input
  linkDiagnostics* diagnostics = nullptr;
  size_t checks = 0;
  // The connection's secret copies as the launcher held them right after the hand-over.
  bool wipedAfterHandover = false;
  std::optional<base::Status> handoverResult;
  std::optional<base::Status> returned;
};

// The part both fakes share: the script, the record of each run and the waits on them. Waits
// give up after a minute of real time, which only a failing test reaches.
class fakeConnections {
 public:
  void Script(fakeConnectionScript script);
  // Blocks until `count` connections have begun.
  bool WaitForRuns(size_t count);
  // Blocks until the connection `index` has handed its session over and seen the callback's
  // answer.
  bool WaitHandedOver(size_t index);
  // Blocks until the connection `index` has returned.
  bool WaitReturned(size_t index);
  std::vector<fakeConnectionRun> Runs();

 protected:
  // Runs the script for a connection recorded as `seen`; `wiped` tells whether the caller's
  // secret copies are zero.
  base::Status run(const base::Context& ctx, fakeConnectionRun seen,
                   const linkSessionCallback& on_session, const std::function<bool()>& wiped);

 private:
  void update(size_t index, const std::function<void(fakeConnectionRun&)>& change);

  std::mutex mu_;
  std::condition_variable changed_;
  fakeConnectionScript script_;
  std::vector<fakeConnectionRun> runs_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_CONNECTION_SCRIPT_H_
