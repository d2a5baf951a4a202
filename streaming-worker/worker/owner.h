#ifndef STREAMING_WORKER_WORKER_OWNER_H_
#define STREAMING_WORKER_WORKER_OWNER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/worker/queue.h"

namespace worker {

inline const base::Error& ErrOwnerEnded = base::Sentinel("media owner ended");
inline const base::Error& ErrWorkerExists = base::Sentinel("media worker already exists");
inline const base::Error& ErrCouldNotStart = base::Sentinel("media worker could not start");
inline const base::Error& ErrNotReady = base::Sentinel("media worker did not become ready");
inline const base::Error& ErrCommandFailed = base::Sentinel("media worker command failed");

// Why a worker ended; only the first reason noted stays in its status.
inline constexpr std::string_view kEndControlOverflow = "worker_control_overflow";
inline constexpr std::string_view kEndPipeEnded = "worker_pipe_ended";
inline constexpr std::string_view kEndPipeReadFailed = "worker_pipe_read_failed";
inline constexpr std::string_view kEndExit = "worker_exit";
inline constexpr std::string_view kEndOwnerEnded = "owner_ended";
inline constexpr std::string_view kEndCommandCancelled = "worker_command_cancelled";

// What a worker is started with. Zero time-outs take their defaults.
struct Spec {
  std::string Executable;  // absolute
  std::vector<std::string> Args;
  // The child's exact environment; absent lets it inherit this process's.
  std::optional<std::vector<std::string>> Env;
  std::string ReadyEvent;  // "ready" when empty
  std::chrono::nanoseconds StartTimeout{0};
  std::chrono::nanoseconds StopTimeout{0};
  std::vector<std::string> EventTypes;  // the line types passed on as events
  // Lets "telemetry" lines be dropped while the queue is nearly full, keeping room for the rest.
  bool DropTelemetry = false;
};

// One passed-on line: the exact bytes without the line end, and the generation that wrote it.
struct Event {
  uint64_t Generation = 0;
  std::string Payload;
};

struct Status {
  std::string State;  // "starting", "ready", "stopping" or "exited"
  uint64_t Generation = 0;
  int ExitCode = -1;  // the exit status after a normal exit, -1 otherwise
  std::string EndReason;
};

using EventQueue = Queue<Event>;

class Owner;

// Fails with ErrOwnerEnded when `ctx` has ended. The owner closes itself when `ctx` ends; the
// clock measures start time-outs and stop graces.
base::Result<std::shared_ptr<Owner>> NewOwner(
    const base::Context& ctx, std::shared_ptr<continuous::Clock> clock = continuous::SystemClock());

// The supervisor of the children that speak JSON lines with the link program: each named worker
// is one child in a process group of its own, with its standard input and output as pipes and
// its standard error discarded. The owner passes on only the lines the caller declared, writes
// commands only to a ready child of the expected generation, and stops a child by closing its
// standard input and, after a grace, killing its group, which is killed as soon as the child
// exits too. The owner lock is released before a worker's lock is taken and before any wait.
class Owner {
 public:
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts a worker and returns once it is ready. After a failed wait the worker stays under its
  // name until Stop.
  base::Status Start(const base::Context& ctx, std::string_view name, const Spec& spec);
  // A copy of the worker's status; nothing when no worker has that name.
  std::optional<worker::Status> Status(std::string_view name);
  // The worker's events, to be received only; closed when its output ends. Null when no worker
  // has that name.
  std::shared_ptr<EventQueue> Events(std::string_view name);
  // Sends one JSON value as one compact line to the worker of that name.
  base::Status Command(const base::Context& ctx, std::string_view name, std::string_view value);
  // As Command, only to the worker of that generation; 0 is refused.
  base::Status CommandGeneration(const base::Context& ctx, std::string_view name,
                                 uint64_t generation, std::string_view value);
  // Stops the worker, waits for its process to end and forgets it, unless the name went to
  // another worker meanwhile.
  void Stop(std::string_view name);
  // Stops every worker; a second call waits until the first has finished.
  void Close();

  class process;

 private:
  friend base::Result<std::shared_ptr<Owner>> NewOwner(const base::Context&,
                                                       std::shared_ptr<continuous::Clock>);
  Owner(const base::Context& ctx, std::shared_ptr<continuous::Clock> clock);

  base::Status command(const base::Context& ctx, std::string_view name, uint64_t generation,
                       std::string_view value);
  void stopProcess(const std::shared_ptr<process>& p);
  void closeInput(const std::shared_ptr<process>& p);
  void read(const base::Context& job, const std::shared_ptr<process>& p);
  void wait(const base::Context& job, const std::shared_ptr<process>& p);
  // Runs `work` as a task of its own, or here once the runner takes no more.
  void spawnTask(base::JobRunner::Work work);

  const std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool closed_ = false;
  base::Context close_done_;
  base::CancelFunc fire_close_done_;
  uint64_t next_ = 0;
  std::map<std::string, std::shared_ptr<process>, std::less<>> workers_;
  // Last, so that its tasks are joined before what they use goes away.
  base::JobRunner runner_{base::Context::Background()};
};

}  // namespace worker

#endif  // STREAMING_WORKER_WORKER_OWNER_H_
