/*
 * Lets a privileged test check what an ordinary user may do. RunUnprivileged forks a child that
 * gives up its privileges, runs the body and sends the resulting string back through a pipe; other
 * changes the body makes in memory are lost with the child. GrantUserAcl writes an access control
 * list that gives one user its own permissions on a path.
 */
#include "testing/sharefs/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sharefs {
namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void AppendLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "setup failed: pipe";
  pid_t pid = fork();
  if (pid < 0) return "setup failed: fork";
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    // Groups go first, because after the user change the process may no longer alter them. Setting
    // the real, effective and saved ids together leaves no privileged id to return to.
    if (setgroups(0, nullptr) != 0 ||
        setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0 ||
        setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0) {
      result = std::string("setup failed: ") + std::strerror(errno);
    } else {
      result = body();
    }
    WriteAll(fds[1], result);
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run or appear twice.
    _exit(0);
  }
  // While the parent held a write end, read would never report the end of the data.
  close(fds[1]);
  std::string result;
  char buffer[4096];
  while (true) {
    // Read to the end before waiting: a child whose result overfills the pipe blocks until someone
    // reads.
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "setup failed: child ended abnormally";
  return result;
}

bool GrantUserAcl(const std::string& path, uid_t uid, int perms, bool default_acl) {
  // The kernel's binary form of a POSIX access control list: a version word, then entries of
  // tag, permissions and id, in tag order.
  constexpr uint32_t kVersion = 2, kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10,
                     kOther = 0x20, kUndefined = 0xffffffff;
  std::vector<uint8_t> acl;
  AppendLE(acl, kVersion, 4);
  auto entry = [&](uint32_t tag, uint32_t p, uint32_t id) {
    AppendLE(acl, tag, 2);
    AppendLE(acl, p, 2);
    AppendLE(acl, id, 4);
  };
  // With the mask at 7 the user's perms apply uncut. The list is 4 + 5 * 8 = 44 bytes long.
  entry(kUserObj, 7, kUndefined);
  entry(kUser, static_cast<uint32_t>(perms), uid);
  entry(kGroupObj, 5, kUndefined);
  entry(kMask, 7, kUndefined);
  entry(kOther, 5, kUndefined);
  const char* name = default_acl ? "system.posix_acl_default" : "system.posix_acl_access";
  return lsetxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0;
}

}  // namespace sharefs
