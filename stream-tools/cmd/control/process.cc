/*
 * Runs a child process and feeds its standard input. Process::Start has worker::Child launch it,
 * then the constructor takes over the pipe ends; Wait turns the exit into a Status, and PipeWriter
 * serialises writes and closing with one mutex.
 */
#include "stream-tools/cmd/control/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace control {
namespace {

// Starts at 1 because 0 stands for no process.
std::atomic<ProcessId> next_id{1};

}  // namespace

base::IoResult PipeWriter::Write(base::ByteSpan data) {
  // Held for the whole loop, so two writers cannot mix their bytes and Close waits for a write in
  // progress.
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return {0, base::Error("write to standard input: file already closed")};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {static_cast<int64_t>(done),
              base::Error(std::string("write to standard input: ") + std::strerror(errno))};
    }
    // A pipe may take only part of the data; the loop sends the rest.
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

base::Status PipeWriter::Close() {
  std::lock_guard lock(mu_);
  // Closing again is not an error.
  if (!fd_.valid()) return base::Ok();
  if (fd_.Close() != 0) return base::Fail(base::ErrnoError(errno));
  return base::Ok();
}

// Members initialise in declaration order: child_ must come before everything read from it, and
// output_ before the reader that borrows its descriptor.
Process::Process(std::unique_ptr<worker::Child> child)
    : id_(next_id.fetch_add(1)),
      child_(std::move(child)),
      pid_(child_->pid()),
      input_(std::move(child_->input())),
      output_(std::move(child_->output())),
      output_reader_(output_.get()) {}

base::Result<std::shared_ptr<Process>> Process::Start(const ProcessSpec& spec, bool pipe_output) {
  worker::ChildSpec child{.path = spec.path,
                          .args = spec.args,
                          .env = spec.env,
                          .output = pipe_output ? worker::ChildSpec::Output::kPipe
                                                : worker::ChildSpec::Output::kDiscard};
  TW_ASSIGN_OR_RETURN(auto started, worker::Child::Start(child));
  // std::make_shared cannot reach the private constructor.
  return std::shared_ptr<Process>(new Process(std::move(started)));
}

// A child that was never waited for is killed and reaped before its pipes close, by its own
// destructor.
Process::~Process() { child_.reset(); }

void Process::Kill() { child_->Kill(); }

base::Status Process::Wait() {
  TW_ASSIGN_OR_RETURN(int status, child_->Wait(base::Context::Background()));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  return base::Fail(worker::ExitText(status));
}

}  // namespace control
