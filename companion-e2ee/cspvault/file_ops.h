#ifndef COMPANION_E2EE_CSPVAULT_FILE_OPS_H_
#define COMPANION_E2EE_CSPVAULT_FILE_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace cspvault {

// The file-system calls beneath the vault's root I/O. They are one small interface so that tests
// can fail, or cut short, any single step of a publication (the stage file's write or flush, the
// rename, the directory flush) and watch what the store makes of it. Every call follows the
// system call it names: a result of -1 with errno set reports a failure.
class fileOps {
 public:
  virtual ~fileOps() = default;

  virtual int openAt(int dirfd, const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual ssize_t read(int fd, void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fstatAt(int dirfd, const char* name, struct stat* st, int flags) = 0;
  virtual int mkdirAt(int dirfd, const char* name, mode_t mode) = 0;
  // `flags` as renameat2 takes them (RENAME_NOREPLACE for the exclusive rename).
  virtual int renameAt(int dirfd, const char* from, const char* to, unsigned flags) = 0;
  virtual int unlinkAt(int dirfd, const char* name) = 0;
  virtual int flock(int fd, int operation) = 0;
  // The names of an open directory's entries except "." and "..", in the directory's own order.
  // The descriptor stays open and its position is not used.
  virtual int readDirectory(int dirfd, std::vector<std::string>& names) = 0;
};

// The calls of the running system.
fileOps& SystemFileOps();

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_FILE_OPS_H_
