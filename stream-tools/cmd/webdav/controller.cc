/*
 * Carries out one run of the command line tool: it either grants a folder or Windows drives as a
 * share, or mounts a remote share through a helper process and stays until that mount ends. Run
 * parses the options and picks the branch. For a mount, MountRun has the service start a gateway,
 * passes its address and password to the helper, and then Control waits on MountEvents, which the
 * watcher jobs fill. Steps that leave something behind register an undo, and these run in reverse
 * order at the end.
 */
#include "stream-tools/cmd/webdav/controller.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/bytes.h"
#include "base/io.h"
#include "base/job_runner.h"
#include "base/jsonrecord/tree.h"
#include "base/option_set.h"
#include "stream-tools/cmd/webdav/client.h"
#include "stream-tools/cmd/webdav/records.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileservice/gateway_connection.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/piped_child.h"
#include "stream-tools/internal/fileservice/service.h"
#include "streaming-worker/continuous/io_deadline.h"

extern char** environ;

namespace webdav {

using fileservice::Json;

namespace {

// Limits the wait for the helper's first line, the one that confirms the mount.
constexpr std::chrono::seconds kReplyBound{35};
constexpr std::chrono::seconds kExitBound{15};
constexpr std::chrono::seconds kStopBound{5};
// Applies to each directory by itself, so removing the mount directory and its base may take up to
// twice this long.
constexpr std::chrono::seconds kRetireBound{2};
constexpr std::chrono::seconds kPresencePeriod{1};
constexpr std::chrono::milliseconds kBusyRetry{50};
constexpr size_t kOwnerLineLimit = 64;

const char kDefaultName[] = "TW \xC2\xB7 Remote";

// Control compares by identity with this sentinel to tell a helper that had to be killed from one
// that exited with a failure.
const base::Error& ErrUnmountTimeout =
    base::Sentinel("Aushängen hat nicht rechtzeitig geantwortet; Einbindung prüfen");

// Continues after a partial write or an interrupted one. False means that the reader can no longer
// be reached, which the control loop uses to notice a lost owner.
bool WriteLine(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller must call the returned cancel function when the bounded step is over. A bound from
// the seams takes precedence over the clock.
std::pair<base::Context, base::CancelFunc> Bounded(const fileservice::BoundFunc& bound,
                                                   continuous::Clock& clock,
                                                   const base::Context& parent,
                                                   std::chrono::nanoseconds limit) {
  if (bound) return bound(parent, limit);
  return continuous::WithTimeout(clock, parent, limit);
}

// Filled through pointers by the option set in Run. MountRun keeps a reference to it, so it must
// outlive the mount.
struct Options {
  std::string api, grant_root, grant_drives, share, native_helper, status_file, name, mode;
  bool replace_drive_grant = false, browse = false, metadata_overlay = false, confirm_write = false,
       owner_control = false;
};

// Waits for xdg-open to end, and counts a signal or a non-zero exit code as failure. Its input and
// output go to /dev/null, so it can neither read the owner's requests nor write into the lines the
// owner reads.
base::Status RunBrowse(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error code itself, so errno is not consulted.
  if (rc != 0) return base::Fail(std::string(std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("file manager failed");
  return base::Ok();
}

// Writes the helper's input line, then wipes the record's password and every copy of the line.
base::Status WriteHelperInput(fileservice::PipedChild& helper, HelperInput input) {
  // The password exists in the record, the tree and the encoded line. Each is wiped as soon as the
  // next form has been made, and the line even when writing it failed.
  Json tree = jsonrecord::ToTree(input);
  base::Wipe(input.password);
  std::string line = fileservice::EncodeJson(tree);
  jsonrecord::WipeTree(tree);
  base::Status written = helper.WriteLine(line);
  base::Wipe(line);
  return written;
}

// The events that end or steer a mounted run, with the capacities their queues have: one owner
// request and one busy signal at a time (producers wait for room), the closed signals, and the
// helper's exit.
class MountEvents {
 public:
  enum class Kind {
    kNone,
    kOwnerRequest,
    kOwnerGone,
    kBusy,
    kMountGone,
    kGatewayEnded,
    kRunEnded,
    kHelperExited
  };

  // False when the control loop has ended and the request is no longer taken.
  bool PushOwnerRequest() { return Push(owner_request_); }
  // Called when the helper reports busy. It blocks while an earlier signal has not been taken, and
  // gives false once the loop has ended.
  bool PushBusy() { return Push(busy_); }
  // Takes a pointer to one of the public flags. The flags are never cleared, so an event set
  // before anyone waits is still seen later.
  void Set(bool MountEvents::*flag) {
    std::lock_guard lock(mu_);
    this->*flag = true;
    cv_.notify_all();
  }
  void HelperExited(base::Status status) {
    std::lock_guard lock(mu_);
    exit_ = std::move(status);
    cv_.notify_all();
  }
  // The helper's exit within `ctx`, or none when `ctx` ended first.
  std::optional<base::Status> WaitExit(const base::Context& ctx) {
    // Subscribed before the mutex is taken, because Wake locks the same mutex. Being declared
    // first, it is also destroyed last, after the lock has been released.
    base::Subscription wake = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exit_.has_value() || ctx.Done(); });
    // The status is left in place, so the exit can be asked for again, also after Next has
    // delivered it.
    return exit_;
  }
  // The next event of the control loop, by priority.
  Kind Next(const base::Context& run, base::Status* exit) {
    // Sleeps until something is due. The order of the tests is the priority: with a helper exit
    // and an owner request both waiting, the exit is returned and the request stays in its slot.
    base::Subscription wake = run.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      // exit_taken_ makes this event come once, while exit_ itself stays for WaitExit.
      if (exit_.has_value() && !exit_taken_) {
        exit_taken_ = true;
        *exit = *exit_;
        return Kind::kHelperExited;
      }
      if (owner_request_) {
        owner_request_ = false;
        // The slot is free again, so a producer blocked in Push can go on.
        cv_.notify_all();
        return Kind::kOwnerRequest;
      }
      if (busy_) {
        busy_ = false;
        cv_.notify_all();
        return Kind::kBusy;
      }
      if (owner_gone) return Kind::kOwnerGone;
      if (mount_gone) return Kind::kMountGone;
      if (gateway_ended) return Kind::kGatewayEnded;
      // Tested last, so events that arrived before the run ended are handled first.
      if (run.Done()) return Kind::kRunEnded;
      cv_.wait(lock);
    }
  }
  void EndLoop() { Set(&MountEvents::loop_ended); }

  // Public so that Set can be given their member pointers; they are read and written under mu_.
  bool owner_gone = false;
  bool mount_gone = false;
  bool gateway_ended = false;
  bool loop_ended = false;

 private:
  // Taking the mutex closes the gap between a waiter's test and its sleep; without it the
  // notification could fall in between and be lost.
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // A queue of one. A second request waits until Next has emptied the slot, and loop_ended frees a
  // waiting producer with false, so that its job can finish and be joined.
  bool Push(bool& slot) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot || loop_ended; });
    if (loop_ended) return false;
    slot = true;
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool owner_request_ = false;
  bool busy_ = false;
  std::optional<base::Status> exit_;
  bool exit_taken_ = false;
};

// One run's errors, printed one per line.
struct Errors {
  std::vector<std::string> texts;
  void Add(const base::Error& err) { texts.push_back(err.Message()); }
  void Add(std::string text) { texts.push_back(std::move(text)); }
};

// One mount from start to clean-up. It holds references to the options, seams and streams, which
// must outlive it. The jobs capture shared pointers or copies instead of this object.
class MountRun {
 public:
  MountRun(const base::Context& run, const Options& o, const Seams& seams, const Streams& streams,
           std::shared_ptr<continuous::Clock> clock)
      : run_(run), o_(o), seams_(seams), streams_(streams), clock_(std::move(clock)) {}

  // The error of the mount is printed first, then those of the clean-up. A failed clean-up alone
  // is enough for exit code 1.
  int Run() {
    Errors errors;
    base::Status result = Mount();
    if (!result) errors.Add(result.error());
    // Undone in reverse order of registration, whatever ended the run.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)(errors);
    for (const std::string& text : errors.texts) WriteLine(streams_.err, text);
    return errors.texts.empty() ? 0 : 1;
  }

 private:
  base::Status Mount();
  base::Status AwaitReply(HelperReply* reply);
  base::Status WaitHelperExit(std::chrono::nanoseconds limit);
  base::Status Control(const HelperReply& reply, const std::string& url);

  const base::Context run_;
  const Options& o_;
  const Seams& seams_;
  const Streams& streams_;
  const std::shared_ptr<continuous::Clock> clock_;
  std::optional<Client> client_;
  // After a full mount with a status file the entries run like this: stop the watches, remove the
  // status file, close the helper's input, remove the directories, stop the gateway. The
  // directories can go only after the helper has let go of the mount.
  std::vector<std::function<void(Errors&)>> undo_;
  std::shared_ptr<fileservice::PipedChild> helper_;
  std::shared_ptr<MountEvents> events_ = std::make_shared<MountEvents>();
  std::shared_ptr<fileservice::LineReader> helper_lines_;
  std::string gateway_id_;
  // The helper's exit, the presence and gateway watches and the readers of the owner and the
  // helper. Declared last, so that it joins them before what they use goes.
  base::JobRunner jobs_{base::Context()};
};

// Uses a fresh context instead of run_, since the run has often been cancelled by the time the
// helper is asked to leave.
base::Status MountRun::WaitHelperExit(std::chrono::nanoseconds limit) {
  auto [bounded, stop] = Bounded(seams_.bound, *clock_, base::Context(), limit);
  std::optional<base::Status> exited = events_->WaitExit(bounded);
  stop();
  if (exited.has_value()) return *exited;
  // After the kill the wait has no limit: the clean-up that follows needs the process to be gone.
  helper_->Kill();
  (void)events_->WaitExit(base::Context());
  return base::Fail(ErrUnmountTimeout);
}

// Waits for the helper's first line. On each failure path the helper's input is closed and its
// exit awaited before returning, so the undo steps do not start beside a helper still at work.
base::Status MountRun::AwaitReply(HelperReply* reply) {
  auto [bounded, stop] = Bounded(seams_.bound, *clock_, run_, kReplyBound);
  // Two levels of none: the outer one means that nothing was settled in time, the inner one that
  // the helper's output ended without a line.
  std::optional<std::optional<std::string>> line;
  std::optional<std::string> read = helper_lines_->Next(false, bounded);
  // None from a reader that has not ended is the bound or the run ending before a reply.
  if (read.has_value() || helper_lines_->Ended()) line = std::move(read);
  stop();
  if (!line.has_value()) {
    helper_->CloseInput();
    helper_->Kill();
    (void)events_->WaitExit(base::Context());
    // The bounded context descends from run_, so either may have ended the wait; a cancelled run
    // reports its own reason.
    if (run_.Done()) return base::Fail(*run_.Err());
    return base::Fail("native Einbindung hat nicht rechtzeitig geantwortet");
  }
  base::Result<HelperReply> parsed =
      line->has_value()
          ? ParseHelperReply(**line, o_.mode)
          : base::Result<HelperReply>(base::Fail("nativer Helper hat keine Einbindung bestätigt"));
  if (!parsed) {
    helper_->CloseInput();
    // Bounded, as at unmount: a helper that never exits must not keep this run alive.
    (void)WaitHelperExit(kExitBound);
    return base::Fail(parsed.error());
  }
  *reply = std::move(*parsed);
  return base::Ok();
}

// Sets the mount up step by step and registers each undo right after the step it reverses, so that
// an early return cleans up exactly what was reached.
base::Status MountRun::Mount() {
  TW_ASSIGN_OR_RETURN(Client client, loadClient(o_.api, seams_.bound, clock_));
  client_ = std::move(client);
  std::string self = seams_.self;
  if (self.empty()) {
    char buffer[PATH_MAX];
    // readlink adds no terminating NUL, hence the assignment by length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return base::Fail("eigener Programmpfad nicht ermittelbar");
    self.assign(buffer, static_cast<size_t>(n));
  }
  TW_ASSIGN_OR_RETURN(std::string helper_path, nativeHelperPath(o_.native_helper, self));

  std::string share = o_.share;
  // Without -share the choice must be unambiguous: no remote share, or two of them, is an error
  // rather than a guess.
  if (share.empty()) {
    Json shares;
    TW_RETURN_IF_ERROR(client_->call(run_, "remote", "readOnlyShares", &shares));
    if (!shares.is_array() || shares.size() != 1 || !shares[0].is_object()) {
      return base::Fail(
          "bitte genau eine Remote-Freigabe bereitstellen oder deren ID mit -share wählen");
    }
    ShareId only;
    if (!jsonrecord::ReadTree(shares[0], only, jsonrecord::Policy::kLenient) || only.id.empty()) {
      return base::Fail(
          "bitte genau eine Remote-Freigabe bereitstellen oder deren ID mit -share wählen");
    }
    share = only.id;
  }

  // Write mode switches the metadata overlay on even when the option was not given.
  const GatewayStartArgs start{.share = share,
                               .metadata_overlay = o_.metadata_overlay || o_.mode == "rw",
                               .volume_name = o_.name,
                               .mode = o_.mode,
                               .confirmed = o_.confirm_write};
  Json started;
  TW_RETURN_IF_ERROR(client_->call(run_, "local", "webdavStart", start, &started));
  base::Result<fileservice::ReadOnlyGatewayConnection> gateway =
      fileservice::GatewayConnectionFromJson(started);
  // The answer carried the gateway's password, which only the helper's input needs from here.
  jsonrecord::WipeTree(started);
  if (!gateway) return base::Fail(ErrServiceAnswer);
  const std::string gateway_id = gateway->id;
  gateway_id_ = gateway_id;
  // Runs under a fresh context with its own 5 s, so a cancelled run still stops its gateway. The
  // outcome is ignored, since the gateway may already have ended.
  undo_.push_back([this, gateway_id](Errors&) {
    auto [bounded, end] = Bounded(seams_.bound, *clock_, base::Context(), kStopBound);
    (void)client_->call(bounded, "local", "webdavStop", fileapi::GatewayIdArgs{gateway_id},
                        nullptr);
    end();
  });
  // Write access must be confirmed explicitly, while for ro a missing mode is accepted too. The
  // check comes after the undo was registered, so a gateway in the wrong mode is stopped again.
  const bool mode_ok =
      o_.mode == "rw" ? gateway->mode == "rw" : (gateway->mode.empty() || gateway->mode == "ro");
  if (!mode_ok)
    return base::Fail("Dateidienst hat den ausgewählten Einbindungsmodus nicht bestätigt");

  // mkdtemp replaces the six X in the string itself and creates the directory with mode 0700.
  std::string base_dir = fileservice::JoinPath(fileservice::TempDir(), "tw-webdav-mount-XXXXXX");
  if (mkdtemp(base_dir.data()) == nullptr) return base::Fail(std::string(std::strerror(errno)));
  {
    char real[PATH_MAX];
    // Resolves symbolic links in the temporary path, because the mount table is later compared
    // with plain strings.
    if (realpath(base_dir.c_str(), real) == nullptr) {
      // Saved before rmdir, which may overwrite errno.
      const int code = errno;
      rmdir(base_dir.c_str());
      return base::Fail(std::string(std::strerror(code)));
    }
    base_dir = real;
  }
  // Shared with the undo and filled in once the directory exists. While it is empty, the undo
  // removes the base directory alone.
  auto mount_dir = std::make_shared<std::string>();
  undo_.push_back([this, base_dir, mount_dir](Errors& errors) {
    if (base::Status retired =
            retireOwnedMountDirectories(base_dir, *mount_dir, seams_.bound, clock_);
        !retired) {
      errors.Add(retired.error());
    }
  });
  // The id becomes part of a directory name, so separators are refused. The explicit length 3
  // keeps the NUL in the search set; without it the literal would end at two characters.
  if (gateway_id.empty() || gateway_id.size() > 64 ||
      gateway_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return base::Fail("ungültige lokale Einbindungs-ID");
  }
  const std::string mount_path = base_dir + "/Remote-" + gateway_id;
  if (mkdir(mount_path.c_str(), 0700) != 0) return base::Fail(std::string(std::strerror(errno)));
  *mount_dir = mount_path;

  base::Result<std::unique_ptr<fileservice::PipedChild>> child =
      fileservice::PipedChild::Start({.path = helper_path});
  if (!child) return base::Fail("nativer WebDAV-Helper konnte nicht gestartet werden");
  helper_ = std::move(*child);
  undo_.push_back([this](Errors&) { helper_->CloseInput(); });
  // One reader serves both the first reply and the later busy lines, so lines that arrived
  // together with the reply stay in its buffer and are not lost.
  helper_lines_ = std::make_shared<fileservice::LineReader>(helper_->output(), kHelperLineLimit);
  {
    base::Status started =
        jobs_.Start([helper = helper_, events = events_](const base::Context& ctx) {
          base::Status exited = helper->Wait(ctx);
          // When the job itself is being stopped, the result of Wait need not be the helper's
          // exit, so it is not recorded as one.
          if (!ctx.Done()) events->HelperExited(std::move(exited));
        });
    if (!started) {
      // No job will record the exit here, so WaitExit would never return; the child is waited for
      // directly.
      helper_->Kill();
      (void)helper_->Wait();
      return base::Fail(started.error());
    }
  }

  base::Status written =
      WriteHelperInput(*helper_, HelperInput{.url = gateway->connection.URL,
                                             .username = gateway->connection.Username,
                                             .password = gateway->connection.Password,
                                             .mount_path = mount_path,
                                             .mode = o_.mode});
  // The helper has been sent its own copy, and nothing after this needs the password.
  base::Wipe(gateway->connection.Password);
  if (!written) {
    helper_->Kill();
    (void)events_->WaitExit(base::Context());
    return base::Fail("private Helper-Verbindung fehlgeschlagen");
  }

  HelperReply reply;
  TW_RETURN_IF_ERROR(AwaitReply(&reply));

  // Written after the helper has confirmed the mount, so the file never names a path that was not
  // mounted. If it cannot be written, the mount is given up again.
  if (!o_.status_file.empty()) {
    base::Result<std::function<void()>> remover =
        writeMountStatus(o_.status_file, reply.mount_path);
    if (!remover) {
      helper_->CloseInput();
      (void)WaitHelperExit(kExitBound);
      return base::Fail(remover.error());
    }
    undo_.push_back([remove = *remover](Errors&) { remove(); });
  }
  return Control(reply, gateway->connection.URL);
}

// Starts the watcher jobs, then handles events until one of them ends the mount. Apart from the
// helper's own exit, each way out of the loop leads to the unmount step at the end.
base::Status MountRun::Control(const HelperReply& reply, const std::string& url) {
  // Separate from run_, so that the watches do not end merely because the run did. The undo
  // registered here is the last one and therefore runs first.
  auto [watch, stop_watch] = base::Context::WithCancel(base::Context());
  undo_.push_back([stop_watch = stop_watch](Errors&) { stop_watch(); });
  auto events = events_;
  // The runner is stopped only by this run's end, so it takes every job; should it not, the loop
  // ends before it starts, which releases the jobs already running.
  base::Status started = base::Ok();
  auto start = [&](base::JobRunner::Work work) {
    if (started) started = jobs_.Start(watch, std::move(work));
  };
  // Presence: the first query that succeeds and does not find the drive ends the mount.
  start([events, path = reply.mount_path, url, clock = clock_](const base::Context& ctx) {
    while (!ctx.Done()) {
      base::Result<bool> present = nativeMountPresent(path, url);
      // A mount table that cannot be read proves nothing, so the query is repeated after a second
      // instead of ending the mount.
      if (present && !*present) {
        events->Set(&MountEvents::mount_gone);
        return;
      }
      if (!clock->SleepFor(ctx, kPresencePeriod)) return;
    }
  });
  // The gateway has ended when a wait fails or answers closed.
  start([events, client = *client_, id = gateway_id_](const base::Context& ctx) {
    // Each call waits on the gateway anew as long as the answers say that it is still open.
    while (!ctx.Done()) {
      Json answer;
      base::Status waited =
          client.call(ctx, "local", "webdavWait", fileapi::GatewayIdArgs{id}, &answer);
      // Stopping the watch also makes the call fail; without this test that would be taken for the
      // end of the gateway.
      if (ctx.Done()) return;
      GatewayWaitResult result;
      const bool closed = !waited || !answer.is_object() ||
                          !jsonrecord::ReadTree(answer, result, jsonrecord::Policy::kLenient) ||
                          result.closed;
      if (closed) {
        events->Set(&MountEvents::gateway_ended);
        return;
      }
    }
  });
  const bool owner = o_.owner_control;
  // Without -owner-control the input stream is not read, so its end does not unmount the drive.
  if (owner) {
    start([events, in = streams_.in](const base::Context& ctx) {
      fileservice::LineReader lines(in, kOwnerLineLimit);
      while (std::optional<std::string> line = lines.Next(true, ctx)) {
        // Requests that arrived together are one request: the drive is asked to go once.
        bool request = *line == "unmount";
        while (lines.HasBufferedLine()) request = *lines.Next(true) == "unmount" || request;
        // A busy slot holds the reader here, so further lines wait in the stream.
        if (request && !events->PushOwnerRequest()) return;
      }
      // The end of the input means that the owner has gone away, unless the reader was merely
      // stopped.
      if (!ctx.Done()) events->Set(&MountEvents::owner_gone);
    });
  }
  start([events, lines = helper_lines_](const base::Context& ctx) {
    while (std::optional<std::string> line = lines->Next(false, ctx)) {
      if (*line == "unmount=busy" && !events->PushBusy()) return;
    }
  });
  // Ending the loop frees jobs that are blocked in Push, which the job runner would otherwise wait
  // for when it joins them.
  if (!started) {
    events_->EndLoop();
    return started;
  }

  WriteLine(streams_.out, o_.mode == "rw"
                              ? "Remote-Ordner mit Lesen und schreiben eingebunden; Änderungen "
                                "betreffen die Quelle."
                              : "Remote-Ordner schreibgeschützt eingebunden; normales Kopieren "
                                "auf den lokalen Rechner ist möglich.");
  if (o_.browse) {
    auto browse = seams_.browse ? seams_.browse : RunBrowse;
    // A file manager that fails to open costs a message, not the mount. The call runs before the
    // loop, so events wait until it returns.
    if (!browse(reply.mount_path)) {
      WriteLine(streams_.err, "Dateimanager konnte nicht automatisch geöffnet werden.");
    }
  }

  // The control loop.
  bool pending = false;
  std::optional<std::string> loop_error;
  for (;;) {
    base::Status exit = base::Ok();
    const MountEvents::Kind kind = events_->Next(run_, &exit);
    if (kind == MountEvents::Kind::kHelperExited) {
      // The helper has already exited, so there is nothing left to unmount and its status becomes
      // the result. The success line is printed only if the mount table no longer lists the drive.
      events_->EndLoop();
      // It unmounted on the owner's request: the drive is gone as the owner asked.
      if (exit && pending) {
        base::Result<bool> present = nativeMountPresent(reply.mount_path, url);
        if (present && !*present) WriteLine(streams_.out, "Remote-Laufwerk ausgehängt.");
      }
      return exit;
    }
    if (kind == MountEvents::Kind::kOwnerRequest) {
      // While one request is under way, further ones are dropped. Example: unmount is sent on, a
      // second unmount is ignored, unmount=busy clears pending, and the next unmount reaches the
      // helper again.
      if (pending) continue;
      if (!helper_->WriteLine("unmount")) {
        loop_error = "privater Auswurfkanal nicht erreichbar";
        break;
      }
      pending = true;
      continue;
    }
    if (kind == MountEvents::Kind::kBusy) {
      // Passed on only as the reply to a request that is still open, so the owner does not get an
      // answer it did not ask for.
      if (pending && owner && !WriteLine(streams_.out, "unmount=busy")) {
        loop_error = "lokaler Einbindungsbesitzer nicht erreichbar";
        break;
      }
      // Cleared so that the owner can try again once the files are closed.
      pending = false;
      continue;
    }
    // Owner gone, mount gone, gateway ended and run ended all lead to the same orderly unmount.
    break;
  }
  // Done before the wait for the helper, so that no producer stays blocked while nobody takes
  // events.
  events_->EndLoop();

  // The unmount step.
  if (loop_error) WriteLine(streams_.err, *loop_error);
  // The closed input tells the helper to finish, and its exit status then decides whether the
  // unmount counts as done.
  helper_->CloseInput();
  base::Status exited = WaitHelperExit(kExitBound);
  if (!exited) {
    // A timeout keeps its own message; another failure of the helper is replaced by advice to
    // close open files.
    if (exited.error().SameAs(ErrUnmountTimeout)) return exited;
    return base::Fail("Aushängen fehlgeschlagen; offene Dateien schließen und Einbindung prüfen");
  }
  WriteLine(streams_.out, "Remote-Laufwerk ausgehängt.");
  return base::Ok();
}

// The mode chooses the service method, and the confirmation is passed along with the path. An
// answer that cannot be read as a share is a failure, even though the call itself succeeded.
base::Status FolderGrant(const base::Context& run, const Client& client, const Options& o,
                         const Streams& streams) {
  const FolderGrantArgs args{.path = o.grant_root, .confirmed = o.confirm_write};
  Json share;
  TW_RETURN_IF_ERROR(
      client.call(run, "local", o.mode == "rw" ? "readWriteGrant" : "readOnlyGrant", args, &share));
  fileservice::ReadOnlyShare granted;
  if (!share.is_object() || !jsonrecord::ReadTree(share, granted, jsonrecord::Policy::kLenient)) {
    return base::Fail(ErrServiceAnswer);
  }
  WriteLine(streams.out,
            "Freigabe bereit (" + o.mode + "): " + granted.name + " (ID " + granted.id + ")");
  return base::Ok();
}

// One unreadable entry fails the whole list, so a caller looking for a unique share does not
// decide on a partial one.
base::Result<std::vector<fileservice::ReadOnlyShare>> ShareList(const Json& tree) {
  if (!tree.is_array()) return base::Fail(ErrServiceAnswer);
  std::vector<fileservice::ReadOnlyShare> out;
  for (const Json& item : tree) {
    fileservice::ReadOnlyShare share;
    if (!jsonrecord::ReadTree(item, share, jsonrecord::Policy::kLenient)) {
      return base::Fail(ErrServiceAnswer);
    }
    out.push_back(std::move(share));
  }
  return out;
}

base::Status Revoke(const base::Context& ctx, const Client& client, const std::string& id) {
  return client.call(ctx, "local", "readOnlyRevoke", fileapi::RevokeArgs{id}, nullptr);
}

// Grants drives, optionally in place of an existing grant. The new share is made before the old
// one is revoked, so a refused grant leaves the old one untouched. If a later step fails, the new
// share is revoked again where it can be told apart from the old.
base::Status DriveGrant(const base::Context& run, const Client& client, const Options& o,
                        const Streams& streams, const fileservice::BoundFunc& bound,
                        continuous::Clock& clock) {
  std::optional<fileservice::ReadOnlyShare> old;
  if (o.replace_drive_grant) {
    Json tree;
    TW_RETURN_IF_ERROR(client.call(run, "local", "readOnlyShares", &tree));
    TW_ASSIGN_OR_RETURN(std::vector<fileservice::ReadOnlyShare> shares, ShareList(tree));
    for (const fileservice::ReadOnlyShare& share : shares) {
      // The existing grant is recognised by its name, and exactly one must match: two are
      // ambiguous, and none leaves nothing to replace.
      if (share.name != "Windows-Laufwerke") continue;
      if (old) {
        return base::Fail(
            "mehrere Windows-Freigaben vorhanden; keine eindeutige Ersetzung möglich");
      }
      old = share;
    }
    if (!old) return base::Fail("keine vorhandene Windows-Laufwerksfreigabe zum Ersetzen");
  }
  Json drives = Json::array();
  if (o.grant_drives == "all") {
    Json available;
    TW_RETURN_IF_ERROR(client.call(run, "local", "readOnlyAvailableDrives", &available));
    if (!available.is_array()) return base::Fail(ErrServiceAnswer);
    // The service's list is handed back to it unchanged, as it stood at this moment.
    drives = available;
  } else {
    // Example: "c:,d:" becomes "C:,D:" and then the list ["C:", "D:"].
    std::string upper = o.grant_drives;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::stringstream parts(upper);
    std::string part;
    while (std::getline(parts, part, ',')) drives.push_back(part);
    // getline yields no piece after a final comma. Adding the empty entry by hand turns "C:," into
    // ["C:", ""], so the stray comma reaches the service instead of vanishing.
    if (!upper.empty() && upper.back() == ',') drives.push_back("");
  }
  const DriveGrantArgs args{.drives = {fileservice::EncodeJson(drives)},
                            .confirmed = o.mode == "rw"};
  Json made;
  TW_RETURN_IF_ERROR(client.call(
      run, "local", o.mode == "rw" ? "readWriteGrantDrives" : "readOnlyGrantDrives", args, &made));
  // Without an id the share could be neither reported nor revoked, so this is tested before
  // anything relies on it.
  fileservice::ReadOnlyShare granted;
  if (!made.is_object() || !jsonrecord::ReadTree(made, granted, jsonrecord::Policy::kLenient) ||
      granted.id.empty()) {
    return base::Fail("Freigabemodus wurde nicht bestätigt");
  }
  // Runs under a fresh context with 15 s of its own, so the rollback still works after the run was
  // cancelled.
  auto revoke_new = [&]() -> base::Status {
    auto [bounded, stop] = Bounded(bound, clock, base::Context(), std::chrono::seconds(15));
    base::Status done = Revoke(bounded, client, granted.id);
    stop();
    return done;
  };
  // Both must agree: a writable share for a ro request is refused just like a read-only one for
  // rw.
  if (granted.writable == (o.mode == "rw")) {
    if (old) {
      // With equal ids, revoking the old share would take away the new one as well.
      if (granted.id == old->id) return base::Fail("ungültige neue Laufwerksfreigabe");
      // If the old share cannot be revoked, the new one is withdrawn so that the two do not stay
      // side by side. Should that fail too, both messages are returned, one per line.
      if (base::Status revoked = Revoke(run, client, old->id); !revoked) {
        base::Status second = revoke_new();
        if (!second) {
          return base::Fail(
              base::Error(revoked.error().Message() + "\n" + second.error().Message()));
        }
        return revoked;
      }
    }
    WriteLine(streams.out, "Freigabe " + granted.id + ": " + granted.name);
    return base::Ok();
  }
  // Nothing is revoked here, because the id belongs to the grant that existed before.
  if (old && granted.id == old->id) return base::Fail("Freigabemodus wurde nicht bestätigt");
  base::Status revoked = revoke_new();
  if (!revoked) {
    return base::Fail(
        base::Error("Freigabemodus wurde nicht bestätigt\n" + revoked.error().Message()));
  }
  return base::Fail("Freigabemodus wurde nicht bestätigt");
}

// Used by the grant branches and the mode check: 0 for success, and 1 with the message on the
// error stream.
int Finish(const base::Status& status, const Streams& streams) {
  if (status) return 0;
  WriteLine(streams.err, status.error().Message());
  return 1;
}

}  // namespace

// Without an option the helper is looked for beside this program: "/opt/tw/tool" gives
// "/opt/tw/tw-webdav-mount". A self path without a slash gives a relative name, which the next
// check refuses.
base::Result<std::string> nativeHelperPath(const std::string& option, const std::string& self) {
  std::string path = option;
  if (path.empty()) {
    const size_t slash = self.rfind('/');
    path = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) +
           "tw-webdav-mount";
  }
  if (path.empty() || path[0] != '/') {
    return base::Fail("absoluter Pfad zum nativen WebDAV-Helper erforderlich");
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the helper is refused. One
  // execute bit, whoever it is for, is enough.
  if (path.find('\0') != std::string::npos || lstat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return base::Fail("nativer WebDAV-Helper fehlt im Paket oder ist nicht ausführbar");
  }
  return path;
}

// Creates the status file and returns the function that removes it again; the caller decides when
// to run that.
base::Result<std::function<void()>> writeMountStatus(const std::string& path,
                                                     const std::string& mount_path) {
  if (path.empty() || path[0] != '/')
    return base::Fail("absoluter privater Statuspfad erforderlich");
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  // Only the last folder is examined, and it must be a real directory without rights for group or
  // others.
  if (path.find('\0') != std::string::npos || lstat(dir.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return base::Fail("privates Statusverzeichnis erforderlich");
  }
  // O_EXCL makes an existing file an error, so nothing is overwritten and the later removal
  // applies to a file made here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("Statusdatei konnte nicht neu angelegt werden");
  const std::string text = jsonrecord::Write(MountStatus{.mount_path = mount_path}) + "\n";
  // A short write counts as failure, and so does an error from close, which may report a delayed
  // one. The incomplete file is then removed.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    return base::Fail("Einbindungsstatus konnte nicht gespeichert werden");
  }
  return std::function<void()>([path] { unlink(path.c_str()); });
}

// An error means that the table could not be read, and false that the drive is not there; the
// presence watch depends on this difference. Path and source must both match, so another mount on
// the same path does not count.
base::Result<bool> nativeMountPresent(const std::string& mount_path, const std::string& source) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return base::Fail("lokale Einbindungstabelle nicht lesbar");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail("lokale Einbindungstabelle nicht lesbar");
  for (const MountEntry& entry : ParseMountInfo(text.str())) {
    if (entry.mount_point == mount_path && entry.source == source) return true;
  }
  return false;
}

// Removes a lone .DS_Store from a mount directory that is no longer mounted, so that rmdir can
// succeed. With other content it deletes nothing and fails. Success means that the file is gone.
base::Result<bool> retireUnmountedFinderMetadata(const std::string& mount) {
  base::UniqueFd dir(open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::Fail(std::string(std::strerror(errno)));
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::stringstream table;
  table << in.rdbuf();
  for (const MountEntry& entry : ParseMountInfo(table.str())) {
    if (entry.mount_point == mount) {
      return base::Fail("native Einbindung ist noch aktiv");
    }
  }
  const size_t slash = mount.rfind('/');
  const std::string parent = slash == 0 ? "/" : mount.substr(0, slash);
  base::UniqueFd up(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat a, b;
  if (!up.valid() || fstat(dir.get(), &a) != 0 || fstat(up.get(), &b) != 0) {
    return base::Fail(std::string(std::strerror(errno)));
  }
  // A directory on another device than its parent still has something mounted on it, and its
  // content is then not the local leftovers.
  if (a.st_dev != b.st_dev)
    return base::Fail("privater Einbindungspfad liegt auf anderem Dateisystem");
  // closedir closes the descriptor it was given, so it gets a duplicate; dir is still needed for
  // the checks and the removal below.
  const int listed = dup(dir.get());
  DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (d == nullptr) {
    if (listed >= 0) close(listed);
    return base::Fail(std::string(std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // The names are collected before anything is deleted, so one further entry leaves the directory
  // as it was.
  if (names.size() != 1 || names[0] != ".DS_Store") {
    return base::Fail("privater Einbindungspfad enthält weitere Dateien");
  }
  struct stat st;
  // The entry itself is examined, not the target of a link, and all access goes through the open
  // directory.
  if (fstatat(dir.get(), ".DS_Store", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("Darstellungsdatei ist keine reguläre Datei");
  if (unlinkat(dir.get(), ".DS_Store", 0) != 0)
    return base::Fail(std::string(std::strerror(errno)));
  return true;
}

// Removes the mount directory and then its base. rmdir takes empty directories only, so contents
// are never deleted recursively. An empty mount means that it was never created.
base::Status retireOwnedMountDirectories(const std::string& base, const std::string& mount,
                                         const fileservice::BoundFunc& bound,
                                         std::shared_ptr<continuous::Clock> clock) {
  if (!clock) clock = continuous::SystemClock();
  auto last = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  // Both paths must have the shape that Mount gives them. With base "/t/tw-webdav-mount-A", 20
  // characters long, the last slash of "/t/tw-webdav-mount-A/Remote-7" is at index 20, which
  // proves a direct child.
  if (base.find('/') == std::string::npos || !last(base).starts_with("tw-webdav-mount-") ||
      (!mount.empty() && (mount.rfind('/') != base.size() || !mount.starts_with(base + "/") ||
                          !last(mount).starts_with("Remote-")))) {
    return base::Fail("privater Einbindungspfad ist ungültig");
  }
  // The child goes first, since the base cannot be removed while it still contains it.
  for (const std::string& dir : {mount, base}) {
    if (dir.empty()) continue;
    auto [deadline, stop] = Bounded(bound, *clock, base::Context(), kRetireBound);
    for (;;) {
      // A directory that is already gone counts as removed, so a repeated clean-up succeeds.
      if (rmdir(dir.c_str()) == 0 || errno == ENOENT) break;
      const int code = errno;
      // Applies to the mount directory alone; an unexpected entry in the base is an error. Each
      // new attempt follows a deleted file, so the loop makes progress.
      if (dir == mount && (code == ENOTEMPTY || code == EEXIST)) {
        if (!retireUnmountedFinderMetadata(mount)) {
          stop();
          return base::Fail(
              "privater Einbindungspfad enthält nicht entfernbare Dateien; Laufwerk prüfen");
        }
        continue;
      }
      // A busy directory is tried again every 50 ms until its 2 s are over; then SleepFor gives
      // false and the failure is reported.
      if (code == EBUSY && clock->SleepFor(deadline, kBusyRetry)) continue;
      stop();
      return base::Fail("privater Einbindungspfad konnte nicht entfernt werden; Laufwerk prüfen");
    }
    stop();
  }
  return base::Ok();
}

// Handles the options in a fixed order: mode, drive grant, folder grant, and otherwise a mount. It
// returns 0 for success, 1 for a failed action and 2 for options that could not be parsed.
int Run(const std::vector<std::string>& args, const base::Context& run, const Seams& seams,
        const Streams& streams) {
  base::FdWriter err(streams.err);
  base::OptionSet set("tw-stream-webdav", err);
  Options o;
  set.String("api", &o.api, "", "private Dateidienst-Konfigurationsdatei");
  set.String("grant-root", &o.grant_root, "",
             "lokal bewusst freigegebener Quellordner (keine Einbindung)");
  set.String("grant-drives", &o.grant_drives, "",
             "lokal freigegebene Windows-Laufwerke: C:,D: oder all (Momentaufnahme; keine "
             "Einbindung)");
  set.Bool("replace-drive-grant", &o.replace_drive_grant, false,
           "eine eindeutige vorhandene Windows-Laufwerksfreigabe lokal ersetzen; vorherige "
           "Einbindungen vorher auswerfen");
  set.String("share", &o.share, "", "ID einer vorhandenen Remote-Freigabe");
  set.String("native-helper", &o.native_helper, "", "nativer Helper ohne zusätzliche Treiber");
  set.Bool("browse", &o.browse, false, "Finder oder unterstützten Linux-Dateimanager öffnen");
  set.String("status-file", &o.status_file, "",
             "private Entwicklungs-Statusdatei ohne Zugangsdaten; vorhandene Dateien werden "
             "nicht überschrieben");
  set.Bool("metadata-overlay", &o.metadata_overlay, false,
           "lokale .DS_Store-Ablage (bei Lesen und schreiben automatisch); keine Freigabe für "
           "sonstige Nutzerdaten");
  set.String("name", &o.name, kDefaultName,
             "verständlicher Anzeigename des lokalen Remote-Laufwerks");
  set.String("mode", &o.mode, "ro",
             "Einbindungsmodus ro oder rw; rw benötigt bestätigte Warnung und passende "
             "Quellfreigabe");
  set.Bool("confirm-write", &o.confirm_write, false,
           "Änderungen, Überschreiben, Umbenennen und Löschen betreffen ausdrücklich die "
           "Remote-Quelle");
  set.Bool("owner-control", &o.owner_control, false,
           "privater geerbter Einbindungs-Steuerkanal auf stdin/stdout");
  if (base::Status parsed = set.Parse(args); !parsed) {
    // A request for help also ends the parse with an error, but is no failure.
    return parsed.error().SameAs(base::ErrHelp) ? 0 : 2;
  }
  const std::shared_ptr<continuous::Clock> clock =
      seams.clock ? seams.clock : continuous::SystemClock();
  auto mode_check = [&]() -> base::Status {
    if (o.mode != "ro" && o.mode != "rw")
      return base::Fail("Einbindungsmodus muss ro oder rw sein");
    // Checked before the connection file is opened, so an unconfirmed write request never reaches
    // the service.
    if (o.mode == "rw" && !o.confirm_write) {
      return base::Fail(
          "Lesen und schreiben benötigt eine ausdrückliche Bestätigung: -confirm-write");
    }
    return base::Ok();
  };
  if (base::Status checked = mode_check(); !checked) return Finish(checked, streams);
  if (!o.grant_drives.empty()) {
    if (!o.grant_root.empty() || !o.share.empty()) {
      return Finish(base::Fail("nur eine Freigabeart gleichzeitig erlaubt"), streams);
    }
    base::Result<Client> client = loadClient(o.api, seams.bound, clock);
    if (!client) return Finish(base::Fail(client.error()), streams);
    return Finish(DriveGrant(run, *client, o, streams, seams.bound, *clock), streams);
  }
  // Reached only when -grant-drives is empty, so there would be no selection to put in place of
  // the old grant.
  if (o.replace_drive_grant) {
    return Finish(base::Fail("Laufwerksauswahl für das Ersetzen fehlt"), streams);
  }
  if (!o.grant_root.empty()) {
    base::Result<Client> client = loadClient(o.api, seams.bound, clock);
    if (!client) return Finish(base::Fail(client.error()), streams);
    return Finish(FolderGrant(run, *client, o, streams), streams);
  }
  // The options and the clock are locals declared earlier, so they outlive the run that refers to
  // them.
  MountRun mount(run, o, seams, streams, clock);
  return mount.Run();
}

}  // namespace webdav
