#include "companion-e2ee/cspvault/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cspvault {
namespace {

// Retries a call that a signal interrupted; every other result goes back to the caller.
template <typename F>
auto Retry(F call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

class systemFileOps final : public fileOps {
 public:
  int openAt(int dirfd, const char* path, int flags, mode_t mode) override {
    return Retry([&] { return ::openat(dirfd, path, flags, mode); });
  }
  // A close that a signal interrupts has still released the descriptor on Linux, so it is never
  // repeated.
  int close(int fd) override { return ::close(fd); }
  ssize_t write(int fd, const void* data, size_t size) override {
    return Retry([&] { return ::write(fd, data, size); });
  }
  ssize_t read(int fd, void* data, size_t size) override {
    return Retry([&] { return ::read(fd, data, size); });
  }
  int fsync(int fd) override {
    return Retry([&] { return ::fsync(fd); });
  }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatAt(int dirfd, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dirfd, name, st, flags);
  }
  int mkdirAt(int dirfd, const char* name, mode_t mode) override {
    return ::mkdirat(dirfd, name, mode);
  }
  int renameAt(int dirfd, const char* from, const char* to, unsigned flags) override {
    return ::renameat2(dirfd, from, dirfd, to, flags);
  }
  int unlinkAt(int dirfd, const char* name) override { return ::unlinkat(dirfd, name, 0); }
  int flock(int fd, int operation) override {
    return Retry([&] { return ::flock(fd, operation); });
  }

  int readDirectory(int dirfd, std::vector<std::string>& names) override {
    // fdopendir takes the descriptor over, so it gets a duplicate of its own; that duplicate
    // shares the position, which is rewound first.
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int saved = errno;
      ::close(copy);
      errno = saved;
      return -1;
    }
    ::rewinddir(dir);
    names.clear();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    const int saved = errno;
    ::closedir(dir);
    errno = saved;
    return saved == 0 ? 0 : -1;
  }
};

}  // namespace

fileOps& SystemFileOps() {
  static systemFileOps* ops = new systemFileOps();
  return *ops;
}

}  // namespace cspvault
