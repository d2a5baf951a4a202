#ifndef COMPANION_E2EE_CSPVAULT_FAKE_FILE_OPS_H_
#define COMPANION_E2EE_CSPVAULT_FAKE_FILE_OPS_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspvault/file_ops.h"

namespace cspvault {

// A fileOps for tests that passes every call on to the system and can make one step of the disk's
// history fail, or stop it there as a crash would. It also keeps a model of what is on stable
// storage (file contents as of their last flush, directory entries as of their directory's last
// flush), so that a test can put the vault back into the state a power loss would leave.
class faultFileOps final : public fileOps {
 public:
  // The calls that change the disk; they are numbered in the order they run, from 0.
  enum class Step { kCreate, kWrite, kFlushFile, kFlushDirectory, kRename, kUnlink, kMkdir };

  faultFileOps() = default;
  faultFileOps(const faultFileOps&) = delete;
  faultFileOps& operator=(const faultFileOps&) = delete;

  // Step number `index` fails with `error` without taking effect.
  void FailStepAt(size_t index, int error);
  // The `nth` step (from 0) of kind `step` fails with `error`.
  void FailStep(Step step, size_t nth, int error);
  // From step number `index` on, every call fails with EIO: the process is gone.
  void CrashAt(size_t index);
  // Called after every step that succeeded, with its kind and the directory it touched (for a
  // file flush or write, the file's directory).
  void OnStep(std::function<void(Step, const std::string& directory)> hook);
  size_t steps() const;
  std::vector<Step> history() const;

  // Takes the current contents of these directories as durable (the vault must have been
  // flushed, as creating and opening it does).
  base::Status TrackDurability(const std::vector<std::string>& directories);
  // Rewrites the tracked directories to what the model says survives a power loss: exactly the
  // entries of their last flush, each file with the contents of its last flush (none if never).
  base::Status RestoreDurableState();

  int openAt(int dirfd, const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t read(int fd, void* data, size_t size) override;
  int fsync(int fd) override;
  int fstat(int fd, struct stat* st) override;
  int fstatAt(int dirfd, const char* name, struct stat* st, int flags) override;
  int mkdirAt(int dirfd, const char* name, mode_t mode) override;
  int renameAt(int dirfd, const char* from, const char* to, unsigned flags) override;
  int unlinkAt(int dirfd, const char* name) override;
  int flock(int fd, int operation) override;
  int readDirectory(int dirfd, std::vector<std::string>& names) override;

 private:
  // Numbers the step; false (errno set) when it must fail instead of running.
  bool Admit(Step step);
  void Ran(Step step, int fd_or_dirfd, const char* name);
  bool Crashed();
  void RecordFlush(int fd);

  fileOps& inner_ = SystemFileOps();
  mutable std::mutex mu_;
  size_t steps_ = 0;
  std::map<Step, size_t> counts_;
  std::vector<Step> history_;
  std::optional<size_t> fail_index_;
  int fail_error_ = 0;
  std::optional<std::pair<Step, size_t>> fail_kind_;
  std::optional<size_t> crash_index_;
  bool crashed_ = false;
  std::function<void(Step, const std::string&)> hook_;

  // Durability model: directory path -> (name -> inode), inode -> flushed contents.
  std::map<std::string, std::map<std::string, ino_t>> durable_entries_;
  std::map<ino_t, base::Bytes> durable_contents_;
};

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_FAKE_FILE_OPS_H_
