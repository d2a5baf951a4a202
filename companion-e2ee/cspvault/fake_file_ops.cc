/*
 * Passes file calls on to inner_ while numbering those that change the disk as steps, so a test
 * can make one step fail or let everything from a step on fail as if the process had died. Beside
 * that it keeps a model of what a power loss would spare: names per directory and contents per
 * inode, updated only by successful flushes. TrackDurability must set the starting state before
 * RestoreDurableState can rebuild the directories from that model. The model's own disk access
 * goes around the step counter, so it still works after a simulated crash. Settings, counters and
 * model share mu_.
 */
#include "companion-e2ee/cspvault/fake_file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace cspvault {
namespace {

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty path.
std::string FdPath(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// "/v/heads/x" gives "/v/heads", and "/x" gives "/" rather than an empty string.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error Errno(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::to_string(errno));
}

// Reads until read returns 0, so short reads are harmless and an empty file gives empty contents.
base::Result<base::Bytes> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open " + path));
  base::Bytes contents;
  uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      ::close(fd);
      return base::Fail(Errno("read " + path));
    }
    if (n == 0) break;
    contents.insert(contents.end(), buffer, buffer + n);
  }
  ::close(fd);
  return contents;
}

// The regular files of a directory by name, with their inodes.
base::Result<std::map<std::string, ino_t>> Entries(const std::string& directory) {
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Fail(Errno("open " + directory));
  std::vector<std::string> names;
  const int listed = SystemFileOps().readDirectory(dir, names);
  std::map<std::string, ino_t> entries;
  for (const std::string& name : names) {
    struct stat st {};
    // Subdirectories and symbolic links are left out, so a tracked root can contain other tracked
    // directories without their being read or unlinked as files.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      entries.emplace(name, st.st_ino);
    }
  }
  ::close(dir);
  if (listed != 0) return base::Fail(Errno("list " + directory));
  return entries;
}

}  // namespace

// The index counts from 0 over steps of every kind since construction. Only that step fails; later
// ones go through. The error value is shared with FailStep, so the later of the two calls sets it
// for both.
void faultFileOps::FailStepAt(size_t index, int error) {
  std::lock_guard lock(mu_);
  fail_index_ = index;
  fail_error_ = error;
}

// Here nth counts from 0 within one kind of step: kRename with nth 1 fails the second rename.
void faultFileOps::FailStep(Step step, size_t nth, int error) {
  std::lock_guard lock(mu_);
  fail_kind_ = std::make_pair(step, nth);
  fail_error_ = error;
}

// The index is absolute, so a caller that means "k steps from now" adds steps() to k.
void faultFileOps::CrashAt(size_t index) {
  std::lock_guard lock(mu_);
  crash_index_ = index;
}

void faultFileOps::OnStep(std::function<void(Step, const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

size_t faultFileOps::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<faultFileOps::Step> faultFileOps::history() const {
  std::lock_guard lock(mu_);
  return history_;
}

// Guards the calls that are not steps: they fail with EIO after the crash but never advance the
// counter or trigger the crash themselves.
bool faultFileOps::Crashed() {
  std::lock_guard lock(mu_);
  if (!crashed_) return false;
  errno = EIO;
  return true;
}

bool faultFileOps::Admit(Step step) {
  std::lock_guard lock(mu_);
  if (crashed_) {
    errno = EIO;
    return false;
  }
  // A refused step is counted too, but those after the crash are not. With CrashAt(3), steps 0, 1
  // and 2 run, the fourth is refused, and steps() stays at 4.
  const size_t index = steps_++;
  history_.push_back(step);
  const size_t nth = counts_[step]++;
  // Using >= makes an index that has already passed crash at the next step. This test comes before
  // the single failures, so EIO wins when both match.
  if (crash_index_ && index >= *crash_index_) {
    crashed_ = true;
    errno = EIO;
    return false;
  }
  if ((fail_index_ && *fail_index_ == index) ||
      (fail_kind_ && fail_kind_->first == step && fail_kind_->second == nth)) {
    errno = fail_error_;
    return false;
  }
  return true;
}

void faultFileOps::Ran(Step step, int fd, const char* name) {
  std::function<void(Step, const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied and then called without the lock, so it may itself call methods that take
    // mu_, such as CrashAt.
    hook = hook_;
  }
  if (!hook) return;
  std::string directory;
  if (fd == AT_FDCWD) {
    // Write and flush descriptors refer to the file itself, so its parent is reported; for the
    // other steps the descriptor already is the directory.
    directory = DirectoryOf(name != nullptr ? name : "");
  } else if (step == Step::kWrite || step == Step::kFlushFile) {
    directory = DirectoryOf(FdPath(fd));
  } else {
    directory = FdPath(fd);
  }
  hook(step, directory);
}

// Names and contents become durable separately. After a rename whose directory was not flushed,
// the model still holds the old listing, even if the new file's contents were flushed.
void faultFileOps::RecordFlush(int fd) {
  struct stat st {};
  if (inner_.fstat(fd, &st) != 0) return;
  const std::string path = FdPath(fd);
  std::lock_guard lock(mu_);
  if (S_ISDIR(st.st_mode)) {
    // Flushes of directories not given to TrackDurability are ignored.
    if (!durable_entries_.contains(path)) return;
    if (auto entries = Entries(path); entries) durable_entries_[path] = std::move(*entries);
  } else if (S_ISREG(st.st_mode)) {
    // The descriptor may be write-only; the file is read again through its /proc link.
    if (auto contents = ReadWhole("/proc/self/fd/" + std::to_string(fd)); contents) {
      durable_contents_[st.st_ino] = std::move(*contents);
    }
  }
}

base::Status faultFileOps::TrackDurability(const std::vector<std::string>& directories) {
  std::map<std::string, std::map<std::string, ino_t>> entries;
  std::map<ino_t, base::Bytes> contents;
  for (const std::string& directory : directories) {
    char resolved[PATH_MAX];
    // Keys are resolved paths because RecordFlush looks them up by the path that /proc reports.
    if (::realpath(directory.c_str(), resolved) == nullptr) return base::Fail(Errno(directory));
    TW_ASSIGN_OR_RETURN(auto listed, Entries(resolved));
    for (const auto& [name, inode] : listed) {
      TW_ASSIGN_OR_RETURN(contents[inode], ReadWhole(std::string(resolved) + "/" + name));
    }
    entries[resolved] = std::move(listed);
  }
  // The new model replaces the old one only after everything was read, so an error leaves the
  // earlier one intact.
  std::lock_guard lock(mu_);
  durable_entries_ = std::move(entries);
  durable_contents_ = std::move(contents);
  return base::Ok();
}

base::Status faultFileOps::RestoreDurableState() {
  std::map<std::string, std::map<std::string, ino_t>> entries;
  std::map<ino_t, base::Bytes> contents;
  {
    std::lock_guard lock(mu_);
    entries = durable_entries_;
    contents = durable_contents_;
  }
  std::vector<std::string> directories;
  for (const auto& [directory, durable] : entries) {
    directories.push_back(directory);
    TW_ASSIGN_OR_RETURN(const auto current, Entries(directory));
    for (const auto& [name, inode] : current) {
      if (::unlink((directory + "/" + name).c_str()) != 0) return base::Fail(Errno(name));
    }
    for (const auto& [name, inode] : durable) {
      const std::string path = directory + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return base::Fail(Errno("create " + path));
      const auto it = contents.find(inode);
      // A name whose inode has no recorded contents comes back as an empty file: its directory was
      // flushed but its data was not.
      if (it != contents.end() && !it->second.empty() &&
          ::write(fd, it->second.data(), it->second.size()) !=
              static_cast<ssize_t>(it->second.size())) {
        ::close(fd);
        return base::Fail(Errno("write " + path));
      }
      ::close(fd);
    }
  }
  // The recreated files have new inodes, so the model is taken afresh from disk.
  return TrackDurability(directories);
}

int faultFileOps::openAt(int dirfd, const char* path, int flags, mode_t mode) {
  // An open with O_CREAT counts as a step even when the file already exists.
  if ((flags & O_CREAT) != 0) {
    if (!Admit(Step::kCreate)) return -1;
    const int fd = inner_.openAt(dirfd, path, flags, mode);
    if (fd >= 0) Ran(Step::kCreate, dirfd, path);
    return fd;
  }
  if (Crashed()) return -1;
  return inner_.openAt(dirfd, path, flags, mode);
}

// Closing works after a crash too, so descriptors can still be released.
int faultFileOps::close(int fd) { return inner_.close(fd); }

ssize_t faultFileOps::write(int fd, const void* data, size_t size) {
  if (!Admit(Step::kWrite)) return -1;
  const ssize_t n = inner_.write(fd, data, size);
  if (n >= 0) Ran(Step::kWrite, fd, nullptr);
  return n;
}

ssize_t faultFileOps::read(int fd, void* data, size_t size) {
  if (Crashed()) return -1;
  return inner_.read(fd, data, size);
}

int faultFileOps::fsync(int fd) {
  struct stat st {};
  // Asks inner_ directly, since the kind of flush must be known before the step is admitted.
  const bool directory = inner_.fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  const Step step = directory ? Step::kFlushDirectory : Step::kFlushFile;
  if (!Admit(step)) return -1;
  const int result = inner_.fsync(fd);
  // A refused or failed flush leaves the model unchanged, so a restore drops what it would have
  // saved.
  if (result == 0) {
    RecordFlush(fd);
    Ran(step, fd, nullptr);
  }
  return result;
}

int faultFileOps::fstat(int fd, struct stat* st) {
  if (Crashed()) return -1;
  return inner_.fstat(fd, st);
}

int faultFileOps::fstatAt(int dirfd, const char* name, struct stat* st, int flags) {
  if (Crashed()) return -1;
  return inner_.fstatAt(dirfd, name, st, flags);
}

int faultFileOps::mkdirAt(int dirfd, const char* name, mode_t mode) {
  if (!Admit(Step::kMkdir)) return -1;
  const int result = inner_.mkdirAt(dirfd, name, mode);
  if (result == 0) Ran(Step::kMkdir, dirfd, name);
  return result;
}

int faultFileOps::renameAt(int dirfd, const char* from, const char* to, unsigned flags) {
  if (!Admit(Step::kRename)) return -1;
  const int result = inner_.renameAt(dirfd, from, to, flags);
  if (result == 0) Ran(Step::kRename, dirfd, to);
  return result;
}

int faultFileOps::unlinkAt(int dirfd, const char* name) {
  if (!Admit(Step::kUnlink)) return -1;
  const int result = inner_.unlinkAt(dirfd, name);
  if (result == 0) Ran(Step::kUnlink, dirfd, name);
  return result;
}

int faultFileOps::flock(int fd, int operation) {
  // Releasing a lock is what the death of a process does too, so it always goes through.
  if ((operation & LOCK_UN) == 0 && Crashed()) return -1;
  return inner_.flock(fd, operation);
}

int faultFileOps::readDirectory(int dirfd, std::vector<std::string>& names) {
  if (Crashed()) return -1;
  return inner_.readDirectory(dirfd, names);
}

}  // namespace cspvault
