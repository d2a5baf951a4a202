/*
 * Starts a separate explorer program on request and ends it with this object. Creation checks the
 * program path and makes a private directory; each show reads connection.json there and compares
 * its hash with the one the running explorer was started with. A match sends the child a line on
 * its input, no running child leads to a start, and a mismatch is refused. A waiter task fires a
 * signal when the child exits, which both show and close rely on. The child, its signal and the
 * closed flag are shared under one mutex.
 */
#include "stream-tools/cmd/control/file_explorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "base/unique_fd.h"

namespace control {
namespace {

constexpr size_t kMaxConnectionFile = 8192;
constexpr const char* kNotReady =
    "Dateidienst noch nicht bereit; bitte bei verbundener Sitzung erneut versuchen";

// The line that brings the running explorer's window to the front.
struct ExplorerCommand {
  std::string type;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("type", &ExplorerCommand::type)};
};

}  // namespace

// config_ is built from the member because the parameter has been moved from, so directory_ must
// be declared before config_.
fileExplorerWindow::fileExplorerWindow(std::string path, std::string directory,
                                       continuous::Clock& clock)
    : clock_(clock),
      path_(std::move(path)),
      directory_(std::move(directory)),
      config_(directory_ + "/connection.json") {}

base::Result<std::unique_ptr<fileExplorerWindow>> fileExplorerWindow::newFileExplorerWindow(
    const std::string& path, continuous::Clock* clock) {
  if (path.empty() || path.front() != '/') {
    return base::Fail("Explorer benötigt einen absoluten Programmpfad");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("Doppel-Explorer fehlt im Laborpaket");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp overwrites the six X characters in place, so pattern then holds the real directory
  // name.
  std::string pattern = base + "/tw-stream-explorer-XXXXXX";
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail("Private Explorer-Verbindung konnte nicht vorbereitet werden");
  }
  return std::unique_ptr<fileExplorerWindow>(
      new fileExplorerWindow(path, std::move(pattern), clock != nullptr ? *clock : DefaultClock()));
}

fileExplorerWindow::~fileExplorerWindow() { close(); }

base::Status fileExplorerWindow::show() {
  // Held to the end, so two calls cannot both start an explorer.
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("Streaming-Sitzung ist beendet");
  // Not following a link, and not blocking on a FIFO put in its place; the checks are made on
  // the descriptor that is then read.
  base::UniqueFd fd(::open(config_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxConnectionFile)) {
    return base::Fail(kNotReady);
  }
  // Any group or other permission bit refuses the file: 0600 passes, 0640 leaves 040 and fails.
  if ((st.st_mode & 077) != 0) return base::Fail("Explorer-Verbindungsdatei ist nicht geschützt");
  // Wiped when it goes, whichever way show ends.
  base::SecureBytes contents(kMaxConnectionFile + 1);
  // The buffer is one byte over the limit: 8192 bytes pass, while a count of 8193 reveals a longer
  // file.
  size_t got = 0;
  while (got < contents.size()) {
    ssize_t n = ::read(fd.get(), contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("Private Explorer-Verbindung ist nicht verfügbar");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConnectionFile) return base::Fail(kNotReady);  // it grew after the check
  auto digest = primitives::Sha256(base::ByteSpan(contents.data(), got));
  base::Wipe(contents.data(), contents.size());

  if (cmd_ != nullptr) {
    // An exited explorer is forgotten here, and control falls through to a new start.
    if (done_->Fired()) {
      cmd_ = nullptr;
      done_ = nullptr;
    } else if (digest == digest_) {
      const std::string show = jsonrecord::Write(ExplorerCommand{"show"}) + "\n";
      base::IoResult written = cmd_->input().Write(base::AsBytes(show));
      // A partial write counts as failure, since the command is only complete with its newline.
      if (written.err || written.count != static_cast<int64_t>(show.size())) {
        return base::Fail("Explorer-Fenster konnte nicht aktiviert werden");
      }
      return base::Ok();
    } else {
      return base::Fail(
          "Die Sitzung wurde erneuert. Bitte das alte Explorer-Fenster schließen und Dateien "
          "erneut öffnen");
    }
  }
  auto started = Process::Start({path_, {"--attached-stdio", "--config", config_}, std::nullopt},
                                /*pipe_output=*/false);
  if (!started) {
    if (base::Is(started.error(), ErrPipe)) {
      return base::Fail("Explorer-Steuerung konnte nicht vorbereitet werden");
    }
    return base::Fail("Doppel-Explorer konnte nicht gestartet werden");
  }
  // Set only after a successful start, so a failed one leaves no child and the next call tries
  // again.
  cmd_ = *started;
  done_ = std::make_shared<Signal>();
  digest_ = digest;
  // The task holds its own references, so process and signal outlive the members that show or
  // close clears.
  tasks_.Post([process = cmd_, done = done_] {
    (void)process->Wait();
    (void)process->input().Close();
    done->Fire();
  });
  return base::Ok();
}

void fileExplorerWindow::close() {
  std::shared_ptr<Process> process;
  std::shared_ptr<Signal> done;
  {
    // The child is moved out so that the wait below runs without the mutex; a show arriving
    // meanwhile fails at once.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    process = std::move(cmd_);
    done = std::move(done_);
  }
  if (process != nullptr) {
    (void)process->input().Close();
    // Closing the input asks the child to end; after 6 s it is killed, and the second wait lets
    // the waiter finish before the files go.
    if (!WaitFor(clock_, *done, std::chrono::seconds(6))) {
      process->Kill();
      done->Wait();
    }
  }
  ::unlink(config_.c_str());
  ::rmdir(directory_.c_str());
}

}  // namespace control
