#include "base/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace base {

void WriteBehind::Wrote(int fd, int64_t bytes) {
  written_ += bytes;
  if (written_ - started_ < step_) return;
  (void)sync_file_range(fd, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

void SyncBehind::Wrote(int fd, int64_t bytes) {
  written_ += bytes;
  if (written_ - told_ < step_) return;
  told_ = written_;
  std::lock_guard lock(mu_);
  if (stopping_ || unavailable_) return;
  due_ = written_;
  if (!started_) {
    // A description of its own, not a duplicate of the writer's descriptor, which would share
    // the writer's record of reported failures.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto own = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    started_ =
        *own && static_cast<bool>(runner_.Start([this, own](const Context&) { Run(own->get()); }));
    // Without a description or a task the final sync alone makes the file durable.
    unavailable_ = !started_;
    return;
  }
  wake_.notify_one();
}

void SyncBehind::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  (void)runner_.Stop(JobRunner::kStopBound);
}

uint64_t SyncBehind::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

void SyncBehind::Run(int fd) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || due_ > synced_; });
    if (stopping_) return;
    const int64_t target = due_;
    lock.unlock();
    (void)::fdatasync(fd);  // a failure is the final sync's to report
    lock.lock();
    synced_ = target;
    ++syncs_;
  }
}

}  // namespace base
