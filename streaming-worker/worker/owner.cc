/*
 * Runs each named child through two tasks, one turning its output into events and one waiting for
 * its exit, while callers start it, command it and stop it. They meet in a shared process record,
 * whose signals carry the progress: done fires once the exit is recorded, and stopped only after
 * done. A failed start, a broken output, a cancelled command, Stop and Close end a child through
 * stopProcess, where the first caller does the work and the others wait. The event queue closes
 * with the reader, not with the process.
 */
#include "streaming-worker/worker/owner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <set>

#include "base/bytes.h"
#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/unique_fd.h"
#include "streaming-worker/worker/child.h"
#include "streaming-worker/worker/command_line.h"
#include "streaming-worker/worker/line_reader.h"

namespace worker {
namespace {

// With eight events waiting, a ninth ends the worker, unless it is telemetry that read may drop.
constexpr size_t kQueueCapacity = 8;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxEventType = 64;
constexpr size_t kMaxEventTypes = 16;
constexpr std::chrono::nanoseconds kDefaultStart = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kMaxStart = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultStop = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxStop = std::chrono::seconds(10);
constexpr std::string_view kTelemetry = "telemetry";

// Of a worker's line only the type is read here; the consumer gets the line's bytes.
struct lineHead {
  std::string type;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("type", &lineHead::type)};
};

// Something that happens once, which waits can be raced against.
struct oneShot {
  // A context is the signal, so AwaitFirst can take these events and a caller's context in one
  // list.
  oneShot() { std::tie(ctx, fire) = base::Context::WithCancel(base::Context::Background()); }
  void Fire() { fire(); }
  bool Fired() const { return ctx.Done(); }
  void Wait() const { ctx.Wait(); }
  base::Context ctx;
  base::CancelFunc fire;
};

// Blocks until one of `ends` has ended or the clock has reached `deadline`.
void AwaitFirst(continuous::Clock& clock, std::optional<int64_t> deadline,
                std::initializer_list<const base::Context*> ends) {
  // The ends share one cancel function, so the first of them ends `any` and with it the sleep or
  // the wait. Nothing tells which one it was: callers test Fired or Done afterwards, and several
  // may hold by then.
  auto [any, fire] = base::Context::WithCancel(base::Context::Background());
  std::vector<base::Subscription> woken;
  for (const base::Context* end : ends) woken.push_back(end->OnDone(fire));
  if (deadline) {
    (void)clock.SleepUntil(any, *deadline);
  } else {
    any.Wait();
  }
  fire();
}

bool InRange(std::chrono::nanoseconds& value, std::chrono::nanoseconds fallback,
             std::chrono::nanoseconds max) {
  // Zero is replaced in place, so the validated copy carries the default on; a negative value is
  // left alone and fails the lower bound of 1 ns.
  if (value.count() == 0) value = fallback;
  return value.count() >= 1 && value <= max;
}

base::Result<Spec> Validated(const Spec& spec) {
  auto refused = [] { return base::Fail(ErrCouldNotStart); };
  if (spec.Executable.empty() || spec.Executable.front() != '/') return refused();
  Spec valid = spec;
  if (valid.ReadyEvent.empty()) valid.ReadyEvent = "ready";
  if (valid.ReadyEvent.size() > kMaxEventType || valid.EventTypes.size() > kMaxEventTypes) {
    return refused();
  }
  bool telemetry = false;
  for (const std::string& type : valid.EventTypes) {
    if (type.empty() || type.size() > kMaxEventType) return refused();
    telemetry = telemetry || type == kTelemetry;
  }
  // A spec that passes with DropTelemetry set has "telemetry" among its types, which Start relies
  // on when it subtracts one from their number.
  if (valid.DropTelemetry && (!telemetry || valid.ReadyEvent == kTelemetry)) return refused();
  if (!InRange(valid.StartTimeout, kDefaultStart, kMaxStart) ||
      !InRange(valid.StopTimeout, kDefaultStop, kMaxStop)) {
    return refused();
  }
  return valid;
}

// Waits until `fd` takes more bytes or `wake` is readable; false for the latter or a failure.
bool AwaitWritable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // `wake` is tested before `fd`, so a closing input wins even when the pipe has room.
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (fds[0].revents & POLLOUT) return true;
  }
}

}  // namespace

// One worker. `mu` guards `status`, `stop_claimed` and `input`'s validity; `write_mu` is taken
// before `mu` and serialises whole lines on the child's standard input.
class Owner::process {
 public:
  std::mutex mu;
  std::mutex write_mu;
  std::unique_ptr<Child> child;
  base::UniqueFd input;    // non-blocking, so that closing it can cut a blocked write short
  base::UniqueFd closing;  // readable once the input is being closed
  // Fired by read in the same locked step that sets the state to "ready". The state can move on
  // afterwards while this stays fired.
  oneShot ready;
  oneShot done;
  oneShot stopped;
  bool stop_claimed = false;
  worker::Status status;
  std::chrono::nanoseconds grace{0};
  std::string ready_event;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(kQueueCapacity);
  std::set<std::string, std::less<>> event_types;
  bool drop_telemetry = false;
  size_t reserved_events = 0;

  void Note(std::string_view reason) {
    std::lock_guard lock(mu);
    // A reason has to be noted before the child is stopped, because the exit that follows notes
    // kEndExit and would take the empty place.
    if (status.EndReason.empty()) status.EndReason = reason;
  }
};

base::Result<std::shared_ptr<Owner>> NewOwner(const base::Context& ctx,
                                              std::shared_ptr<continuous::Clock> clock) {
  if (ctx.Done() || clock == nullptr) return base::Fail(ErrOwnerEnded);
  std::shared_ptr<Owner> owner(new Owner(ctx, std::move(clock)));
  // The task gets a plain pointer: a shared one, held by the owner's own runner, would keep the
  // owner from being destroyed while its context lives.
  Owner* self = owner.get();
  TW_RETURN_IF_ERROR(owner->runner_.Start(self->ctx_, [self](const base::Context& job) {
    job.Wait();
    if (self->ctx_.Done()) self->Close();
  }));
  return owner;
}

Owner::Owner(const base::Context& ctx, std::shared_ptr<continuous::Clock> clock)
    : clock_(std::move(clock)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(ctx);
  // Separate from ctx_, which ends early in Close, while this one ends after the last worker has
  // stopped.
  std::tie(close_done_, fire_close_done_) = base::Context::WithCancel(base::Context::Background());
}

Owner::~Owner() {
  // Closing precedes stopping the runner, because Close spawns its stop tasks there and waits for
  // their result.
  Close();
  (void)runner_.Stop(base::JobRunner::kStopBound);
}

void Owner::spawnTask(base::JobRunner::Work work) {
  // The copy is needed because the original has been moved away even when the runner refuses it.
  // Work run here blocks the caller to its end, so the caller must not hold a lock that the work
  // takes.
  base::JobRunner::Work kept = work;
  if (!runner_.Start(std::move(work)).has_value()) kept(base::Context::Background());
}

base::Status Owner::Start(const base::Context& ctx, std::string_view name, const Spec& spec) {
  if (ctx.Done() || name.empty() || name.size() > kMaxName) return base::Fail(ErrCouldNotStart);
  TW_ASSIGN_OR_RETURN(Spec valid, Validated(spec));
  std::shared_ptr<process> p;
  {
    // The name check, the start and the entry in workers_ share one lock, so two starts of a name
    // cannot both make a child, and Close either refuses this start or finds its worker.
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return base::Fail(ErrOwnerEnded);
    if (workers_.contains(name)) return base::Fail(ErrWorkerExists);
    auto child = Child::Start({.path = valid.Executable,
                               .args = valid.Args,
                               .env = valid.Env,
                               .output = ChildSpec::Output::kPipeOnly,
                               .own_group = true});
    if (!child.has_value()) return base::Fail(ErrCouldNotStart);
    p = std::make_shared<process>();
    p->child = std::move(*child);
    p->input = std::move(p->child->input());
    ::fcntl(p->input.get(), F_SETFL, ::fcntl(p->input.get(), F_GETFL) | O_NONBLOCK);
    p->closing = base::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!p->closing.valid()) return base::Fail(ErrCouldNotStart);  // the child dies with it
    // Numbers start at 1, which leaves 0 free to mean any generation in command.
    p->status = {.State = "starting", .Generation = ++next_};
    p->grace = valid.StopTimeout;
    p->ready_event = valid.ReadyEvent;
    p->event_types.insert(valid.EventTypes.begin(), valid.EventTypes.end());
    p->drop_telemetry = valid.DropTelemetry;
    // With four types 4 - 1 = 3 places are kept, so telemetry is dropped once 8 - 3 = 5 events
    // wait. With telemetry alone nothing is kept and only a full queue drops it. The cap at the
    // capacity keeps the subtraction in read from going below zero.
    if (p->drop_telemetry) p->reserved_events = std::min(kQueueCapacity, p->event_types.size() - 1);
    workers_.emplace(std::string(name), p);
  }
  // Both tasks share ownership of the record, so it outlasts its removal from workers_ by Stop.
  spawnTask([this, p](const base::Context& job) { read(job, p); });
  spawnTask([this, p](const base::Context& job) { wait(job, p); });

  auto deadline = clock_->After(valid.StartTimeout);
  AwaitFirst(*clock_, deadline.has_value() ? std::optional<int64_t>(*deadline) : 0,
             {&p->ready.ctx, &p->done.ctx, &ctx, &ctx_});
  // Ready is tested before done because both may have fired. The state is then read under the
  // lock, since the worker may already be stopping or gone after its ready line.
  if (p->ready.Fired()) {
    if (ctx_.Done()) {
      stopProcess(p);
      return base::Fail(ErrOwnerEnded);
    }
    std::lock_guard lock(p->mu);
    if (p->status.State == "ready") return base::Ok();
    return base::Fail(ErrNotReady);
  }
  if (p->done.Fired()) return base::Fail(ErrNotReady);
  // Read before stopProcess, which can block for the whole grace, so that an owner ending
  // meanwhile does not change the answer.
  const bool owner_ended = ctx_.Done();
  stopProcess(p);
  return base::Fail(owner_ended ? ErrOwnerEnded : ErrNotReady);
}

void Owner::read(const base::Context& job, const std::shared_ptr<process>& p) {
  base::UniqueFd output = std::move(p->child->output());
  base::FdReader pipe(output.get(), job);
  LineReader lines(pipe);
  std::optional<std::string_view> reason;
  for (;;) {
    auto line = lines.Next();
    if (!line.has_value()) {
      reason = base::Is(line.error(), base::ErrEOF) ? kEndPipeEnded : kEndPipeReadFailed;
      break;
    }
    lineHead head;
    if (!jsonrecord::Read(*line, head, jsonrecord::Policy::kKnownNames).has_value()) continue;
    uint64_t generation;
    {
      std::lock_guard lock(p->mu);
      // Only a starting worker becomes ready: a repeated ready line, or one that arrives after a
      // stop began, changes nothing.
      if (head.type == p->ready_event && p->status.State == "starting") {
        p->status.State = "ready";
        p->ready.Fire();
      }
      generation = p->status.Generation;
    }
    if (!p->event_types.contains(head.type)) continue;
    // This task is the one that pushes, so between the size test and the push the queue can only
    // get shorter.
    if (p->drop_telemetry && head.type == kTelemetry &&
        p->events->Size() >= p->events->capacity() - p->reserved_events) {
      continue;
    }
    if (!p->events->TryPush({generation, std::string(*line)})) {
      p->Note(kEndControlOverflow);
      break;
    }
  }
  if (reason) p->Note(*reason);
  // A task of its own, because stopping may take the whole grace and consumers should see the
  // queue close without that delay.
  spawnTask([this, p](const base::Context&) { stopProcess(p); });
  p->events->Close();
}

void Owner::wait(const base::Context& job, const std::shared_ptr<process>& p) {
  base::Result<int> exit = p->child->Wait(job);
  // Reason, state and exit code are in place before done fires, so whoever wakes on it reads the
  // final status. A child killed by a signal keeps the exit code -1.
  p->Note(kEndExit);
  {
    std::lock_guard lock(p->mu);
    p->status.State = "exited";
    if (exit.has_value() && WIFEXITED(*exit)) p->status.ExitCode = WEXITSTATUS(*exit);
  }
  // The group went with the child's exit, before the child was reaped (Child::Wait).
  p->done.Fire();
}

void Owner::closeInput(const std::shared_ptr<process>& p) {
  // The eventfd must be written before the write lock is taken: a writer blocked on a full pipe
  // holds that lock and lets go only when `closing` is readable. Nothing reads the eventfd, so it
  // stays readable from then on.
  const uint64_t one = 1;
  (void)!::write(p->closing.get(), &one, sizeof one);
  std::lock_guard write_lock(p->write_mu);
  std::lock_guard lock(p->mu);
  p->input.Reset();
}

void Owner::stopProcess(const std::shared_ptr<process>& p) {
  {
    std::unique_lock lock(p->mu);
    if (p->stop_claimed) {
      lock.unlock();
      p->stopped.Wait();
      return;
    }
    p->stop_claimed = true;
    // Leaving "ready" also makes command writers that have not yet looked at the state refuse
    // their line.
    if (p->status.State != "exited") p->status.State = "stopping";
  }
  auto deadline = clock_->After(p->grace);
  // Closing the input may have to wait for a writer, so it runs apart from the grace being
  // measured here.
  spawnTask([this, p](const base::Context&) { closeInput(p); });
  AwaitFirst(*clock_, deadline.has_value() ? std::optional<int64_t>(*deadline) : 0, {&p->done.ctx});
  if (!p->done.Fired()) {
    // A child that exits between the test and this call is covered by Child, which signals the
    // group only until the reaping.
    p->child->KillGroup();
    p->done.Wait();
  }
  p->stopped.Fire();
}

base::Status Owner::Command(const base::Context& ctx, std::string_view name,
                            std::string_view value) {
  return command(ctx, name, 0, value);
}

base::Status Owner::CommandGeneration(const base::Context& ctx, std::string_view name,
                                      uint64_t generation, std::string_view value) {
  // Passed on, 0 would match whichever worker holds the name.
  if (generation == 0) return base::Fail(ErrCommandFailed);
  return command(ctx, name, generation, value);
}

base::Status Owner::command(const base::Context& ctx, std::string_view name, uint64_t generation,
                            std::string_view value) {
  if (ctx.Done()) return base::Fail(ErrCommandFailed);
  auto line = CommandLine(value);
  if (!line.has_value()) return base::Fail(ErrCommandFailed);
  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return base::Fail(ErrOwnerEnded);
    auto found = workers_.find(name);
    if (found == workers_.end()) return base::Fail(ErrCommandFailed);
    p = found->second;
  }
  {
    std::lock_guard lock(p->mu);
    // After a Stop and a new Start the name belongs to another child, which must not get a command
    // meant for its predecessor.
    if (generation != 0 && generation != p->status.Generation) {
      return base::Fail(ErrCommandFailed);
    }
  }
  struct report {
    oneShot written;
    bool ok = false;
  };
  // Shared by both sides, because the caller may return while the task is still finishing.
  auto outcome = std::make_shared<report>();
  spawnTask([p, outcome, text = std::move(*line)](const base::Context&) mutable {
    bool ok = false;
    {
      // Held for the whole line, so that two commands cannot mix their bytes when the pipe takes a
      // line in parts.
      std::lock_guard write_lock(p->write_mu);
      int fd = -1;
      {
        std::lock_guard lock(p->mu);
        if (p->status.State == "ready" && p->input.valid()) fd = p->input.get();
      }
      // Closing the input takes the write lock, so `fd` stays this child's while it is held.
      size_t done = 0;
      while (fd >= 0 && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN && AwaitWritable(fd, p->closing.get())) {
          continue;
        } else {
          break;
        }
      }
      ok = fd >= 0 && done == text.size();
    }
    base::Wipe(text);
    // Set before the signal fires, so a caller that sees `written` fired reads the final result.
    outcome->ok = ok;
    outcome->written.Fire();
  });
  AwaitFirst(*clock_, std::nullopt, {&outcome->written.ctx, &ctx, &ctx_, &p->done.ctx});
  if (!outcome->written.Fired() && p->done.Fired()) {
    // A child that exits on reading the line ends before its writer can report, so the end
    // alone does not tell whether the line went out: the writer's report does. Nobody reads the
    // input any more, so closing it cuts short a write still waiting for room.
    closeInput(p);
    outcome->written.Wait();
  }
  // The report comes first: a line that went out is a success even if a context ended at the same
  // moment.
  if (outcome->written.Fired()) {
    if (outcome->ok) return base::Ok();
    return base::Fail(ErrCommandFailed);
  }
  // A cancelled write may have left part of a line in the pipe, and the next command would run
  // into it, so the worker is stopped.
  if (ctx.Done()) {
    p->Note(kEndCommandCancelled);
    stopProcess(p);
    return base::Fail(ErrCommandFailed);
  }
  if (ctx_.Done()) {
    p->Note(kEndOwnerEnded);
    stopProcess(p);
    return base::Fail(ErrOwnerEnded);
  }
  return base::Fail(ErrCommandFailed);
}

std::optional<worker::Status> Owner::Status(std::string_view name) {
  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    auto found = workers_.find(name);
    if (found == workers_.end()) return std::nullopt;
    p = found->second;
  }
  std::lock_guard lock(p->mu);
  return p->status;
}

std::shared_ptr<EventQueue> Owner::Events(std::string_view name) {
  std::lock_guard lock(mu_);
  auto found = workers_.find(name);
  if (found == workers_.end()) return nullptr;
  // The queue is shared, so a consumer can still drain it after Stop has forgotten the worker.
  return found->second->events;
}

void Owner::Stop(std::string_view name) {
  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    auto found = workers_.find(name);
    if (found == workers_.end()) return;
    p = found->second;
  }
  stopProcess(p);
  std::lock_guard lock(mu_);
  auto found = workers_.find(name);
  // No lock was held during the stop, so another Stop may have erased the name and a Start taken
  // it since.
  if (found != workers_.end() && found->second == p) workers_.erase(found);
}

void Owner::Close() {
  std::vector<std::shared_ptr<process>> held;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      close_done_.Wait();
      return;
    }
    closed_ = true;
    cancel_();
    // The entries stay in workers_, so Status still answers after Close.
    for (const auto& [name, p] : workers_) held.push_back(p);
  }
  // One task each lets the graces run side by side: three workers with 1 s each take about 1 s,
  // not 3 s.
  for (const auto& p : held) spawnTask([this, p](const base::Context&) { stopProcess(p); });
  for (const auto& p : held) p->stopped.Wait();
  fire_close_done_();
}

}  // namespace worker
