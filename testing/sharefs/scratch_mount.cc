/*
 * Mounts a small file system for a test, calling mount directly for tmpfs and running system tools
 * for ext4. Both factories return an owner whose destructor unmounts the directory, or null with
 * the reason in why_not. The directory and the image file are left for the caller to remove.
 */
#include "testing/sharefs/scratch_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace sharefs {
namespace {

// Runs a program with its output discarded; true when it exits with status 0.
bool Run(std::vector<std::string> argv, std::string* why_not) {
  // The pointers aim into argv, a by-value copy that stays alive and writable until the spawn is
  // done.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a full path. It returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *why_not = argv[0] + ": " + std::strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status, so exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why_not = argv[0] + " failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ScratchMount> ScratchMount::Tmpfs(const std::string& dir,
                                                  const std::string& options,
                                                  std::string* why_not) {
  unsigned long flags = 0;
  std::string data = "size=16m";
  // mount takes noatime as a flag bit, not as text for tmpfs. Other options are appended, so
  // "mode=700" gives "size=16m,mode=700".
  if (options == "noatime") {
    flags |= MS_NOATIME;
  } else if (!options.empty()) {
    data += "," + options;
  }
  if (mount("sharefs-scratch", dir.c_str(), "tmpfs", flags, data.c_str()) != 0) {
    *why_not =
        "this machine does not allow mounting a tmpfs here: " + std::string(std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(dir));
}

std::unique_ptr<ScratchMount> ScratchMount::LoopExt4(const std::string& dir,
                                                     const std::string& image,
                                                     std::string* why_not) {
  std::string reason;
  // Each step needs the one before it, and the chain stops at the first failure, whose reason is
  // kept.
  if (!Run({"/usr/bin/truncate", "-s", "32M", image}, &reason) ||
      !Run({"/sbin/mkfs.ext4", "-q", "-F", image}, &reason) ||
      !Run({"/bin/mount", "-o", "loop", image, dir}, &reason)) {
    *why_not = "this machine does not allow a loop-mounted ext4 here: " + reason;
    return nullptr;
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(dir));
}

// MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
ScratchMount::~ScratchMount() { umount2(dir_.c_str(), MNT_DETACH); }

}  // namespace sharefs
