/*
 * Runs one controller child process per mount and follows it from start to exit. mountMode
 * registers a record under the mutex, starts the child, then polls its status file until that
 * reports the drive or the wait ends. Two background tasks serve each record: one turns busy lines
 * into a signal, the other waits for the exit, stores the end state and fires `done`. unmount
 * sends a request and waits for whichever signal comes first; close does so for each record in
 * turn, then closes the controller's input.
 */
#include "stream-tools/internal/fileservice/native_mounts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/piped_child.h"
#include "stream-tools/internal/fileservice/service.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {

namespace {

constexpr std::chrono::seconds kMountBound{45};
// close() can spend this bound twice on a record, once on the request and once on the exit, so
// four live mounts may hold it for about two minutes.
constexpr std::chrono::seconds kEjectBound{15};
constexpr std::chrono::milliseconds kStatusTick{100};
constexpr size_t kControllerLineLimit = 16 * 1024;
constexpr size_t kStatusFileLimit = 1024;

// The controller as a child process: standard error discarded, both other streams pipes.
class ControllerProcess final : public MountController {
 public:
  explicit ControllerProcess(std::unique_ptr<PipedChild> child)
      : child_(std::move(child)), lines_(child_->output(), kControllerLineLimit) {}
  base::Status WriteLine(std::string_view line) override { return child_->WriteLine(line); }
  void CloseInput() override { child_->CloseInput(); }
  std::optional<std::string> ReadLine() override { return lines_.Next(true); }
  base::Status Wait() override { return child_->Wait(); }

 private:
  // Must stay declared before `lines_`, which is built from its output: members are initialised in
  // declaration order.
  std::unique_ptr<PipedChild> child_;
  LineReader lines_;
};

// The default `start` seam; mountMode answers ErrControllerStart whatever error comes back from
// here.
base::Result<std::unique_ptr<MountController>> StartProcess(const std::string& path,
                                                            const std::vector<std::string>& args) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<PipedChild> child,
                      PipedChild::Start({.path = path, .args = args, .discard_stderr = true}));
  return std::unique_ptr<MountController>(std::make_unique<ControllerProcess>(std::move(child)));
}

// Refuses path separators and NUL, and in a display name line breaks too. Empty text passes, so
// callers check for that themselves.
bool Clean(std::string_view text, bool name) {
  for (char c : text) {
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (name && (c == '\r' || c == '\n')) return false;
  }
  return true;
}

// Whether the status file says the drive is mounted.
bool StatusSaysMounted(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text(kStatusFileLimit, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(have);
  return ParseMountStatus(text);
}

}  // namespace

bool ParseMountStatus(std::string_view text) {
  if (text.size() > kStatusFileLimit) text = text.substr(0, kStatusFileLimit);
  // Text that does not decode counts as not mounted, so mountMode just looks again at the next
  // tick.
  base::Result<Json> tree = DecodeFirstValue(text);
  if (!tree || !tree->is_object()) return false;
  RecordReader r(&*tree);
  bool mounted = false;
  r.Bool("mounted", &mounted);
  return r.ok() && mounted;
}

std::string FindMountController() {
  char self[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // A program at /opt/tw/bin/api looks for /opt/tw/bin/tw-stream-webdav.
  path = path.substr(0, slash) + "/tw-stream-webdav";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return "";
  }
  return path;
}

// One mount: the public view, the controller, and how it ended. `state` and `end_error` are
// guarded by the owner's mutex; the busy signal by the record's own.
struct nativeMountOwner::Record {
  // Apart from `state`, the view is fixed before the record enters the map, which is why `view.id`
  // may be read without the mutex.
  nativeMountState view;
  std::unique_ptr<MountController> controller;
  std::string directory;
  std::string status_path;
  std::optional<base::Error> end_error;
  base::Context done;
  base::CancelFunc mark_done;

  // The busy queue of capacity 1, filled without waiting.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  bool busy = false;
};

std::shared_ptr<nativeMountOwner> nativeMountOwner::newNativeMountOwner(std::string connection_path,
                                                                        std::string private_dir,
                                                                        NativeMountSeams seams) {
  return std::shared_ptr<nativeMountOwner>(
      new nativeMountOwner(std::move(connection_path), std::move(private_dir), std::move(seams)));
}

nativeMountOwner::nativeMountOwner(std::string connection_path, std::string private_dir,
                                   NativeMountSeams seams)
    : connection_path_(std::move(connection_path)),
      private_dir_(std::move(private_dir)),
      seams_(std::move(seams)) {
  // Settled once per owner. A seam that is set but holds an empty string skips the search and
  // leaves supported() false.
  controller_ = seams_.controller ? *seams_.controller : FindMountController();
  if (!seams_.start) seams_.start = StartProcess;
  if (!seams_.clock) seams_.clock = continuous::SystemClock();
}

std::pair<base::Context, base::CancelFunc> nativeMountOwner::Bound(
    const base::Context& parent, std::chrono::nanoseconds timeout) {
  // This seam replaces the deadlines only; mountMode still paces its status checks on `clock`.
  if (seams_.bound) return seams_.bound(parent, timeout);
  return continuous::WithTimeout(*seams_.clock, parent, timeout);
}

// The remaining states, "closed" and "failed", are final: such records neither count towards the
// limit nor block their share.
bool nativeMountOwner::Live(const Record& record) {
  return record.view.state == "starting" || record.view.state == "mounted" ||
         record.view.state == "stopping";
}

// The owner's runner stops only as the owner goes, so these starts are never refused.
void nativeMountOwner::StartTasks(const std::shared_ptr<Record>& record) {
  // The reader of the controller's standard output: "unmount=busy" lines, nothing else.
  (void)jobs_.Start([record](const base::Context&) {
    // Other lines are read and dropped rather than left, so that the controller does not stall on
    // a full pipe.
    while (std::optional<std::string> line = record->controller->ReadLine()) {
      if (*line != "unmount=busy") continue;
      std::lock_guard lock(record->busy_mu);
      record->busy = true;
      record->busy_cv.notify_all();
    }
  });
  // The waiter: the end state, then the done signal.
  (void)jobs_.Start([this, record](const base::Context&) {
    base::Status exited = record->controller->Wait();
    record->controller->CloseInput();
    std::optional<base::Error> end;
    struct stat st;
    // A clean exit code is not enough: the status file must be gone too. If it is still there, or
    // lstat fails with anything but ENOENT, the mount ends as "failed".
    if (exited && (lstat(record->status_path.c_str(), &st) == 0 || errno != ENOENT)) {
      end = ErrUncleanUnmount;
    } else if (!exited) {
      end = exited.error();
    }
    // Only possible once the controller has left it empty.
    rmdir(record->directory.c_str());
    {
      std::lock_guard lock(mu_);
      record->end_error = end;
      record->view.state = end ? "failed" : "closed";
    }
    // Has to follow the stored end state: an unmount request wakes on this and reads `end_error`
    // at once, so the reverse order could report a clean eject for a failed one.
    record->mark_done();
    // `done` is not guarded by `busy_mu`, so the lock is taken before notifying; otherwise the
    // wake-up could fall between a waiter's check and its sleep and be lost.
    std::lock_guard lock(record->busy_mu);
    record->busy_cv.notify_all();
  });
}

base::Result<nativeMountState> nativeMountOwner::mountMode(const base::Context& ctx,
                                                           const std::string& share,
                                                           const std::string& name,
                                                           std::string mode, bool confirmed) {
  if (mode.empty()) mode = "ro";
  if (mode != "ro" && !(mode == "rw" && confirmed)) return base::Fail(ErrMountMode);
  if (controller_.empty()) return base::Fail(ErrNoController);
  // Lengths are in bytes: a name of 100 "ü" in UTF-8 is 200 bytes and is refused.
  if (share.empty() || share.size() > 64 || !Clean(share, false) || name.empty() ||
      name.size() > 180 || !Clean(name, true)) {
    return base::Fail(ErrMountSelection);
  }
  auto record = std::make_shared<Record>();
  {
    // The lock spans the checks, the process start and the insertion, so two calls for one share
    // cannot both pass and close() cannot miss a controller that is just starting.
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrMountOwnerClosed);
    size_t live = 0;
    // Ended records leave the map only here, so until a later mount attempt states() and unmount
    // can still tell how they ended.
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      if (!Live(*it->second)) {
        it = mounts_.erase(it);
        continue;
      }
      if (it->second->view.share == share) return base::Fail(ErrShareMounted);
      ++live;
      ++it;
    }
    // `live` excludes the new mount: the fourth finds 3 and passes, the fifth finds 4 and is
    // refused.
    if (live >= kLiveMountLimit) return base::Fail(ErrMountLimit);
    base::Result<std::string> id = NewID();
    if (!id) return base::Fail(ErrMountID);
    record->directory = JoinPath(private_dir_, "mount-" + *id);
    // mkdir fails on an existing path, so a mount never picks up another one's folder or status
    // file.
    if (mkdir(record->directory.c_str(), 0700) != 0) return base::Fail(ErrMountDirectory);
    record->status_path = JoinPath(record->directory, "status.json");
    std::vector<std::string> args{
        "-api",         connection_path_,    "-share",  share,   "-name", name,
        "-status-file", record->status_path, "-browse", "-mode", mode,    "-owner-control"};
    if (mode == "rw") args.push_back("-confirm-write");
    base::Result<std::unique_ptr<MountController>> started = seams_.start(controller_, args);
    if (!started) {
      // No waiter task exists yet to remove the folder, so it is removed here.
      rmdir(record->directory.c_str());
      return base::Fail(ErrControllerStart);
    }
    record->controller = std::move(*started);
    record->view = nativeMountState{
        .id = *id, .share = share, .name = name, .state = "starting", .mode = mode};
    // Not derived from `ctx`: the end of the mounting request must not read as the controller's
    // exit.
    std::tie(record->done, record->mark_done) = base::Context::WithCancel(base::Context());
    mounts_[*id] = record;
  }
  StartTasks(record);

  auto [bounded, stop_bound] = Bound(ctx, kMountBound);
  // Ends with the caller, the bound or the controller's exit, so the loop has one context to
  // watch.
  auto [either, stop_either] = base::Context::WithCancel(bounded);
  base::Subscription ended = record->done.OnDone(stop_either);
  for (;;) {
    // A clock that cannot be read cannot tell the bound either: the mount is then given up.
    if (!seams_.clock->SleepFor(either, kStatusTick)) break;
    if (!StatusSaysMounted(record->status_path)) continue;
    nativeMountState copy;
    {
      std::lock_guard lock(mu_);
      // An unmount or the waiter may have changed the state meanwhile. That is not overwritten,
      // and the loop goes on instead of reporting a mount.
      if (record->view.state == "starting") record->view.state = "mounted";
      copy = record->view;
    }
    if (copy.state == "mounted") return copy;
  }
  stop_either();
  stop_bound();
  if (record->done.Done()) return base::Fail(ErrMountUnconfirmed);
  // `ctx` may be what ended the wait, so the eject gets a fresh context with its own 15 s.
  auto [eject, stop_eject] = Bound(base::Context(), kEjectBound);
  (void)unmount(eject, record->view.id);
  stop_eject();
  return base::Fail(ErrMountTimeout);
}

// `ctx` limits only the caller's wait. If it ends first the answer is ErrEjectPending, while the
// request goes on in its task and further calls get ErrEjectRunning as long as the state is
// "stopping".
base::Status nativeMountOwner::unmount(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<Record> record;
  {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(id);
    if (it == mounts_.end()) return base::Fail(ErrMountNotFound);
    record = it->second;
    // The end state is stored just before the done signal; either means the mount has ended.
    if (record->done.Done() || !Live(*record)) {
      if (record->end_error) return base::Fail(ErrMountEndedBadly);
      return base::Ok();
    }
    if (record->view.state == "stopping") return base::Fail(ErrEjectRunning);
    record->view.state = "stopping";
  }
  // The result slot outlives a caller that gave up; the task settles the state later.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;
  };
  auto slot = std::make_shared<Slot>();
  (void)jobs_.Start([this, record, slot](const base::Context&) {
    auto put = [&](base::Status s) {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(s);
      slot->cv.notify_all();
    };
    {
      // A busy answer left over from an earlier request is not this request's answer.
      std::lock_guard lock(record->busy_mu);
      record->busy = false;
    }
    if (!record->controller->WriteLine("unmount")) {
      put(base::Fail(ErrEjectChannel));
      return;
    }
    bool busy = false;
    {
      base::Subscription wake = record->done.OnDone([record] {
        std::lock_guard lock(record->busy_mu);
        record->busy_cv.notify_all();
      });
      std::unique_lock lock(record->busy_mu);
      record->busy_cv.wait(lock, [&] { return record->busy || record->done.Done(); });
      // An exit outranks a busy line when both have arrived, since the mount has then ended.
      busy = record->busy && !record->done.Done();
      record->busy = false;
    }
    if (!busy) {
      std::lock_guard lock(mu_);
      // `put` locks the slot while `mu_` is held, so code holding the slot's mutex must not take
      // `mu_`.
      put(record->end_error ? base::Status(base::Fail(ErrEjectUnclean)) : base::Ok());
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Restored before the answer is given, so a caller that retries at once is not told an eject
      // is running. An end state stored since the busy line stays.
      if (record->view.state == "stopping") record->view.state = "mounted";
    }
    put(base::Fail(ErrDriveBusy));
  });

  base::Subscription wake = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value() || ctx.Done(); });
  // Checked before the context, so a result that arrives just as the caller's time ends is still
  // returned.
  if (slot->result.has_value()) return *slot->result;
  return base::Fail(ErrEjectPending);
}

// A snapshot in order of id, not of age, with ended mounts that are still in the map.
std::vector<nativeMountState> nativeMountOwner::states() {
  std::lock_guard lock(mu_);
  std::vector<nativeMountState> out;
  for (const auto& [id, record] : mounts_) out.push_back(record->view);
  return out;
}

void nativeMountOwner::close() {
  std::call_once(close_once_, [this] {
    std::vector<std::shared_ptr<Record>> records;
    {
      // Setting the flag and copying the records under one lock leaves no gap for a new mount; the
      // copy lets the waits below run without the mutex.
      std::lock_guard lock(mu_);
      closed_ = true;
      for (const auto& [id, record] : mounts_) records.push_back(record);
    }
    for (const std::shared_ptr<Record>& record : records) {
      {
        auto [bounded, stop] = Bound(base::Context(), kEjectBound);
        (void)unmount(bounded, record->view.id);
        stop();
      }
      // The end of its input is the owner going away: the controller unmounts at once.
      record->controller->CloseInput();
      // A new bound, as the request above may have used up its own. The wait ends early when the
      // controller exits.
      auto [bounded, stop] = Bound(base::Context(), kEjectBound);
      auto [either, stop_either] = base::Context::WithCancel(bounded);
      base::Subscription ended = record->done.OnDone(stop_either);
      either.Wait();
      stop_either();
      stop();
    }
  });
}

}  // namespace fileservice
