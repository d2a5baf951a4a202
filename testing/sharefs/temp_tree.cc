/*
 * Builds and removes a temporary directory tree for file-system tests. Helpers turn a path
 * relative to the root into an absolute one through Path and make the system call on it. Most
 * report an error as a non-fatal test failure, so the test runs on after it; CharDevice and Exists
 * answer with a bool instead. An empty root_ means that the folder could not be created, and the
 * destructor then removes nothing.
 */
#include "testing/sharefs/temp_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"

namespace sharefs {
namespace {

std::string Errno() { return std::strerror(errno); }

// Returning 0 keeps the walk going after a failure, so one stubborn entry does not stop the rest
// from being removed. An entry that is already gone is not an error.
int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = (type == FTW_DP || type == FTW_D) ? rmdir(path) : unlink(path);
  if (rc != 0 && errno != ENOENT) ADD_FAILURE() << "remove " << path << ": " << Errno();
  return 0;
}

}  // namespace

void RemoveTree(const std::string& path) {
  struct stat st;
  // A path that does not exist is left without a failure. lstat also finds a dangling link, which
  // is then removed.
  if (lstat(path.c_str(), &st) != 0) return;
  // FTW_DEPTH visits a directory after its contents, so rmdir finds it empty. FTW_PHYS reports a
  // link as itself, and FTW_MOUNT stays within one file system.
  nftw(path.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

TempTree::TempTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sharefs-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << Errno();
    return;
  }
  root_ = buffer.data();
  // mkdtemp creates the folder with mode 0700, which would shut out other users.
  if (chmod(root_.c_str(), 0755) != 0) ADD_FAILURE() << "chmod: " << Errno();
}

TempTree::~TempTree() {
  if (!root_.empty()) RemoveTree(root_);
}

std::string TempTree::Path(std::string_view rel) const {
  if (rel.empty() || rel == ".") return root_;
  return root_ + "/" + std::string(rel);
}

void TempTree::Mkdir(std::string_view rel, mode_t mode) const {
  const std::string path = Path(rel);
  if (mkdir(path.c_str(), mode) != 0) ADD_FAILURE() << "mkdir " << path << ": " << Errno();
  // The process's file-mode mask must not weaken what the test asked for.
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << Errno();
}

void TempTree::MkdirAll(std::string_view rel) const {
  std::string so_far;
  size_t start = 0;
  // For "a/b" the first pass makes "a" and the second "a/b"; start is then 4, past the length of
  // 3, and the loop ends. Directories that exist already are accepted and keep their mode.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (!so_far.empty()) so_far += "/";
    so_far += rel.substr(start, end - start);
    const std::string path = Path(so_far);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << path << ": " << Errno();
      return;
    }
    start = end + 1;
  }
}

void TempTree::Write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string path = Path(rel);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a test cannot
  // write through one by mistake.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << Errno();
    return;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << Errno();
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the process mask and ignored for an existing file, so it is
  // set again here.
  if (fchmod(fd, mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << Errno();
  close(fd);
}

// The target is stored as given, not passed through Path, so it may be relative, dangling or
// outside the tree.
void TempTree::Symlink(std::string_view target, std::string_view rel) const {
  const std::string path = Path(rel);
  if (symlink(std::string(target).c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << path << ": " << Errno();
  }
}

void TempTree::Fifo(std::string_view rel) const {
  const std::string path = Path(rel);
  if (mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path << ": " << Errno();
}

void TempTree::Socket(std::string_view rel) const {
  const std::string path = Path(rel);
  // mknod makes the socket entry without binding it, so no process listens behind it.
  if (mknod(path.c_str(), S_IFSOCK | 0644, 0) != 0) {
    ADD_FAILURE() << "mknod socket " << path << ": " << Errno();
  }
}

bool TempTree::CharDevice(std::string_view rel) const {
  const std::string path = Path(rel);
  return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
}

void TempTree::Rename(std::string_view from, std::string_view to) const {
  if (rename(Path(from).c_str(), Path(to).c_str()) != 0) {
    ADD_FAILURE() << "rename " << from << " " << to << ": " << Errno();
  }
}

void TempTree::RemoveAll(std::string_view rel) const { RemoveTree(Path(rel)); }

// Looks at the entry itself, so a dangling link counts as existing.
bool TempTree::Exists(std::string_view rel) const {
  struct stat st;
  return lstat(Path(rel).c_str(), &st) == 0;
}

struct stat TempTree::Lstat(std::string_view rel) const {
  // Zeroed first, so that a failed call returns zeros and not stray memory.
  struct stat st {};
  if (lstat(Path(rel).c_str(), &st) != 0) ADD_FAILURE() << "lstat " << rel << ": " << Errno();
  return st;
}

std::string TempTree::Read(std::string_view rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "read " << rel;
    return "";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void TempTree::Touch(std::string_view rel, time_t seconds, long nanoseconds) const {
  // The first entry is the access time, which UTIME_OMIT leaves alone. A link is changed itself,
  // not its target.
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << rel << ": " << Errno();
  }
}

}  // namespace sharefs
