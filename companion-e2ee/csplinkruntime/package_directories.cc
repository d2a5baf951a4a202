/*
 * Creates, checks and removes package directories through calls that work on the file system
 * directly and keep no state between them. The run name form links the functions: createRunRoot
 * produces it, cleanupStaleRuns selects by it and removeRunRoot insists on it before deleting.
 * Stale runs are deleted through removeRunRoot too, so its checks on the path apply there as well.
 * Below that point entries are reached relative to open directory descriptors, and path strings
 * serve only for messages.
 */
#include "companion-e2ee/csplinkruntime/package_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrRootRejected = base::Sentinel("portable package root rejected");
const base::Error& ErrRootNotReal =
    base::Sentinel("portable package root must be an existing real directory");
const base::Error& ErrPrivateRejected =
    base::Sentinel("portable package private directory rejected");
const base::Error& ErrRemnant = base::Sentinel("portable package run remnant rejected");
const base::Error& ErrCollision = base::Sentinel("portable package run directory collision");
const base::Error& ErrCleanupRejected = base::Sentinel("portable package run cleanup rejected");
const base::Error& ErrCleanupEscaped =
    base::Sentinel("portable package run cleanup escaped its root");
const base::Error& ErrCleanupTarget =
    base::Sentinel("portable package run cleanup target rejected");

constexpr std::string_view kRunPrefix = "run-";

// The lexically cleaned absolute form, without a trailing separator; nothing for a path with a
// NUL byte or one that cannot be made absolute.
std::optional<std::string> cleanAbsolute(std::string_view path) {
  // The system calls take C strings that end at the first NUL, so a path with one inside would be
  // checked as one name and used as another.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  // Works on the text alone: "/a/b/../run/" becomes "/a/run/", and the loop then drops the last
  // slash. The size test in the loop keeps "/" itself.
  std::string cleaned = absolute.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

std::optional<struct stat> lookupNoFollow(int at, const std::string& name, int* err) {
  struct stat st {};
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errno;
    return std::nullopt;
  }
  return st;
}

// Removes the entry `name` of the directory `parent`, a directory's content first, never
// following a symbolic link: a link is removed as a link.
base::Status removeTreeAt(int parent, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at both unlinkat calls.
    if (errno == ENOENT) return {};
    return base::Fail(ownerfile::ErrnoError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(ownerfile::ErrnoError("unlink", shown, errno));
    }
    return {};
  }
  // The flags repeat the type test at the moment of opening. If a link took the directory's place
  // after fstatat, the open fails instead of entering the link's target.
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(ownerfile::ErrnoError("open", shown, errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may change errno. The descriptor is closed by hand only here;
    // once fdopendir succeeds, closedir does it.
    const int code = errno;
    close(fd);
    return base::Fail(ownerfile::ErrnoError("opendir", shown, code));
  }
  // Names are gathered before anything is deleted, since POSIX leaves open what readdir returns
  // for entries that change during the scan.
  std::vector<std::string> children;
  while (dirent* entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  base::Status result;
  // `dir` must stay open through this loop, as the children are resolved against its descriptor.
  // The first failure ends the loop, and what was removed by then stays removed.
  for (const std::string& child : children) {
    result = removeTreeAt(dirfd(dir), child, shown + "/" + child);
    if (!result) break;
  }
  closedir(dir);
  if (!result) return result;
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(ownerfile::ErrnoError("rmdir", shown, errno));
  }
  return {};
}

}  // namespace

bool runDirectoryName(std::string_view name) {
  // The length is 4 + 32 = 36 characters; the 32 digits are the 16 random bytes of createRunRoot
  // in hexadecimal.
  if (name.size() != kRunPrefix.size() + 32 || !name.starts_with(kRunPrefix)) return false;
  for (char c : name.substr(kRunPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> securePackageRoot(std::string_view root) {
  auto cleaned = cleanAbsolute(root);
  // Tested on the cleaned form, so that "/a/..", which cleans to "/", is refused too.
  if (!cleaned || *cleaned == "/") return base::Fail(ErrRootRejected);
  int err = 0;
  auto st = lookupNoFollow(AT_FDCWD, *cleaned, &err);
  // 022 are the write bits of group and others: 0755 passes, while 0775 leaves 020 and is refused.
  if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 022) != 0) return base::Fail(ErrRootNotReal);
  return *cleaned;
}

base::Status ensurePrivateDirectory(const std::string& path) {
  // EEXIST is not an error yet; the check below decides about the existing entry. A new directory
  // passes it, because the umask can only take bits away from 0700.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(ownerfile::ErrnoError("mkdir", path, errno));
  }
  int err = 0;
  auto st = lookupNoFollow(AT_FDCWD, path, &err);
  // No bit for group or others may be set: 0750 leaves 050 and is refused. A symbolic link fails
  // the directory test, even if it leads to a private directory.
  if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 077) != 0) {
    return base::Fail(ErrPrivateRejected);
  }
  return {};
}

// Any directory with a run name is taken as stale, with no test for a process still using it. Call
// it before creating a run directory that is to stay.
base::Status cleanupStaleRuns(const std::string& run_dir) {
  const int fd = open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(ownerfile::ErrnoError("open", run_dir, errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    close(fd);
    return base::Fail(ownerfile::ErrnoError("opendir", run_dir, code));
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  base::Status result;
  for (const std::string& name : names) {
    if (!runDirectoryName(name)) continue;
    int err = 0;
    auto st = lookupNoFollow(dirfd(dir), name, &err);
    // A file or link under a run name stops the whole cleanup instead of being skipped. Runs
    // removed before it stay removed.
    if (!st || !S_ISDIR(st->st_mode)) {
      result = base::Fail(ErrRemnant);
      break;
    }
    result = removeRunRoot(run_dir, run_dir + "/" + name);
    if (!result) break;
  }
  closedir(dir);
  return result;
}

base::Result<std::string> createRunRoot(const std::string& run_dir, base::RandomSource& random) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t bytes[16];
    if (auto filled = random.Fill(bytes); !filled) return base::Fail(filled.error());
    const std::string path = run_dir + "/" + std::string(kRunPrefix) + base::HexEncode(bytes);
    // mkdir either creates the directory or fails, so a returned path was made by this call. Only
    // a taken name leads to another try with new random bytes.
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Fail(ownerfile::ErrnoError("mkdir", path, errno));
  }
  return base::Fail(ErrCollision);
}

base::Status removeRunRoot(const std::string& run_dir, const std::string& target) {
  if (run_dir.empty() || target.empty()) return base::Fail(ErrCleanupRejected);
  auto run = cleanAbsolute(run_dir);
  if (!run) return base::Fail(ErrCleanupRejected);
  auto cleaned = cleanAbsolute(target);
  if (!cleaned) return base::Fail(ErrCleanupEscaped);
  const std::filesystem::path path(*cleaned);
  const std::string name = path.filename().string();
  // Compared after cleaning: with the run directory "/p/run", the target "/p/run/../x" becomes
  // "/p/x", whose parent is "/p", and is refused.
  if (path.parent_path().string() != *run || !runDirectoryName(name)) {
    return base::Fail(ErrCleanupEscaped);
  }
  const int fd = open(run->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(ownerfile::ErrnoError("open", *run, errno));
  base::Status result;
  int err = 0;
  // Lookup and removal both go through `fd`, so they act in the same directory even if its path is
  // renamed in between.
  auto st = lookupNoFollow(fd, name, &err);
  if (!st) {
    if (err != ENOENT) result = base::Fail(ownerfile::ErrnoError("lstat", *cleaned, err));
  } else if (!S_ISDIR(st->st_mode)) {
    // removeTreeAt would unlink a file or link, so this test is what limits removal to real
    // directories.
    result = base::Fail(ErrCleanupTarget);
  } else {
    result = removeTreeAt(fd, name, *cleaned);
  }
  close(fd);
  return result;
}

}  // namespace csplinkruntime
