#ifndef BASE_WRITE_BEHIND_H_
#define BASE_WRITE_BEHIND_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/job_runner.h"

namespace base {

// For a file written in pieces and synced once at its end: every `step` bytes the disk is started
// on what was written since, while the rest still arrives, so that the sync finds little left.
// It only starts write-back; the sync stays what makes the file durable.
class WriteBehind {
 public:
  static constexpr int64_t kDefaultStep = int64_t{8} << 20;

  explicit WriteBehind(int64_t step = kDefaultStep) : step_(step) {}

  // `bytes` more were written to `fd`, after everything reported before.
  void Wrote(int fd, int64_t bytes);

 private:
  int64_t step_;
  int64_t written_ = 0;
  int64_t started_ = 0;
};

// For a file written in pieces and synced once at its end, where a sync costs in proportion to
// what it has to make durable (a virtual disk's cache flush does: 64 MiB took the final sync 50
// to 60 ms even with every byte already written back): every `step` bytes a task of its own syncs
// what was written so far while the rest still arrives, so that the final sync finds little left.
// It syncs through an open description of its own, since a failed write-back is reported once to
// each description that syncs: the owner's final sync still sees every failure and stays what
// makes the file durable. Failures here are left to that sync. One writer calls Wrote.
class SyncBehind {
 public:
  static constexpr int64_t kDefaultStep = int64_t{8} << 20;

  explicit SyncBehind(int64_t step = kDefaultStep) : step_(step) {}
  ~SyncBehind() { Stop(); }
  SyncBehind(const SyncBehind&) = delete;
  SyncBehind& operator=(const SyncBehind&) = delete;

  // `bytes` more were written to `fd`, the same file every time.
  void Wrote(int fd, int64_t bytes);
  // Returns once no sync of its own runs any more; later writes start none.
  void Stop();
  // Syncs finished so far.
  uint64_t syncs() const;

 private:
  void Run(int fd);

  const int64_t step_;
  int64_t written_ = 0;  // the writer's alone
  int64_t told_ = 0;     // the writer's alone: `written_` when the task was last told
  mutable std::mutex mu_;
  std::condition_variable wake_;
  int64_t due_ = 0;     // what the task is to sync
  int64_t synced_ = 0;  // what its last sync covered
  uint64_t syncs_ = 0;
  bool started_ = false;
  bool unavailable_ = false;
  bool stopping_ = false;
  JobRunner runner_{Context::Background()};  // last: joins the task before the rest goes
};

}  // namespace base

#endif  // BASE_WRITE_BEHIND_H_
