/*
 * Carries out the vault's file operations through fileOps below one absolute root. The platform
 * functions open the directory first and then address files relative to that descriptor, so the
 * directory cannot be swapped between steps. Both kinds of write share one path: stage file,
 * flush, rename, directory flush. Reading, listing and removal accept nothing but regular files
 * private to the effective user. The root must be initialized before the other operations, since
 * they expect its directories to exist; the methods of pathVaultRootIO forward to the platform
 * functions.
 */
#include "companion-e2ee/cspvault/root_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace cspvault {
namespace {

// Stands for a write that returns 0, which sets no errno to report.
const base::Error& ErrShortWrite = base::Sentinel("short write");

// O_NOFOLLOW refuses a symlink in the last path component; links in earlier components are still
// followed.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno itself, so it must be called before another operation can overwrite the value.
base::Error SystemError(std::string_view call, std::string_view path) {
  return ownerfile::ErrnoError(call, path, errno);
}

// A descriptor opened through fileOps, closed when it goes out of scope.
class fd {
 public:
  fd(fileOps& ops, int value) : ops_(ops), value_(value) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() {
    // The result of the close is dropped. Publish has already learned of write errors from its
    // flush by then.
    if (value_ >= 0) ops_.close(value_);
  }
  int get() const { return value_; }

 private:
  fileOps& ops_;
  int value_;
};

bool Absolute(const std::string& root) { return !root.empty() && root[0] == '/'; }

bool SingleComponent(std::string_view name) {
  // The explicit length 2 keeps the zero byte in the search set; built from the bare literal, the
  // view would end after the slash.
  return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The system would take a path holding a zero byte as the shorter path before it; such a path is
// refused as the system refuses an invalid one, before any call.
std::optional<base::Error> ZeroByteIn(std::string_view call, const std::string& path) {
  if (path.find('\0') == std::string::npos) return std::nullopt;
  // No call has been made, so errno holds nothing useful and EINVAL is passed by hand.
  return ownerfile::ErrnoError(call, path, EINVAL);
}

std::string Join(const std::string& root, std::string_view directory) {
  if (directory.empty()) return root;
  std::string path = root;
  // Needs a non-empty root, as back() reads its last character. The test keeps a root of "/" from
  // giving "//records" instead of "/records".
  if (path.back() != '/') path.push_back('/');
  path.append(directory);
  return path;
}

// Owned by the effective user and granting nothing to group or others.
bool OwnerPrivateRegular(const struct stat& st) {
  // Any bit within 077 refuses the file: 0600 leaves 0 and passes, 0640 leaves 040 and fails.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The status is taken without following a final symlink, so a link to a good directory shows up as
// a link and fails the type check. With owner_only false the permission bits are ignored, but
// ownership by the effective user is still required.
base::Status validateUnixDirectory(fileOps& ops, const std::string& path, bool owner_only) {
  if (auto refused = ZeroByteIn("lstat", path)) return base::Fail(*refused);
  struct stat st {};
  if (ops.fstatAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SystemError("lstat", path));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("path is not a directory or is a symlink");
  if (st.st_uid != ::geteuid()) return base::Fail("directory is not owned by current user");
  if (owner_only && (st.st_mode & 077) != 0) {
    return base::Fail("directory permissions are not owner-only");
  }
  return base::Ok();
}

// Flushing a directory makes the names in it durable; flushing a file alone does not promise that
// its name survives a power loss.
base::Status syncUnixDirectory(fileOps& ops, const std::string& path) {
  fd dir(ops, ops.openAt(AT_FDCWD, path.c_str(), kDirectoryFlags, 0));
  if (dir.get() < 0) return base::Fail(SystemError("open", path));
  if (ops.fsync(dir.get()) != 0) return base::Fail(SystemError("sync", path));
  return base::Ok();
}

// Hands back a bare descriptor that the caller owns and must wrap in fd before anything else can
// return.
base::Result<int> OpenDirectory(fileOps& ops, const std::string& path) {
  if (auto refused = ZeroByteIn("open", path)) return base::Fail(*refused);
  const int value = ops.openAt(AT_FDCWD, path.c_str(), kDirectoryFlags, 0);
  if (value < 0) return base::Fail(SystemError("open", path));
  return value;
}

// Creates root/name (or the root itself for an empty name) owner-only, or accepts an existing
// owner-only directory. A new directory is flushed into its parent, then itself.
base::Status EnsureDirectory(fileOps& ops, const std::string& parent, const std::string& path) {
  if (auto refused = ZeroByteIn("mkdir", path)) return base::Fail(*refused);
  if (ops.mkdirAt(AT_FDCWD, path.c_str(), 0700) != 0) {
    // Creating first and looking at EEXIST afterwards leaves no gap between a check and the
    // creation. An existing directory is not repaired: wrong type, owner or mode is an error.
    if (errno == EEXIST) return validateUnixDirectory(ops, path, true);
    return base::Fail(SystemError("mkdir", path));
  }
  TW_RETURN_IF_ERROR(syncUnixDirectory(ops, parent));
  return syncUnixDirectory(ops, path);
}

std::string ParentOf(const std::string& root) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // Examples: "/a/vault//" is trimmed to "/a/vault" and gives "/a"; "/vault" has its last slash at
  // 0 and gives "/"; "/" gives itself.
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The shared publication: a stage file written and flushed, renamed into place, the directory
// flushed. `exclusive` refuses an existing final name.
base::Status Publish(const std::string& root, std::string_view directory, std::string_view name,
                     base::ByteSpan contents, bool exclusive, fileOps& ops,
                     base::RandomSource& random) {
  const std::string dir_path = Join(root, directory);
  TW_ASSIGN_OR_RETURN(const int dir_value, OpenDirectory(ops, dir_path));
  fd dir(ops, dir_value);
  // A fresh random name together with O_EXCL means the stage file is new and no existing file is
  // written to. If the opening fails, the function returns before the cleanup, so a file of that
  // name made by someone else is not unlinked.
  TW_ASSIGN_OR_RETURN(const std::string stage, randomStageName(random));
  const std::string stage_path = dir_path + "/" + stage;
  fd file(ops, ops.openAt(dir.get(), stage.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return base::Fail(SystemError("open", stage_path));

  // Tells the cleanup whether the stage name still exists; after the rename it is gone and there
  // is nothing to unlink.
  bool renamed = false;
  auto result = [&]() -> base::Status {
    size_t done = 0;
    // A write may take fewer bytes than offered: for 10 bytes, results of 6 and then 4 move done
    // to 6 and to 10.
    while (done < contents.size()) {
      const ssize_t n = ops.write(file.get(), contents.data() + done, contents.size() - done);
      if (n < 0) return base::Fail(SystemError("write", stage_path));
      // Without this a write that keeps returning 0 would loop forever.
      if (n == 0) return base::Fail(ErrShortWrite);
      done += static_cast<size_t>(n);
    }
    // The contents must be flushed before the rename. The other way round, a crash could leave the
    // final name on a file whose data never reached the disk.
    if (ops.fsync(file.get()) != 0) return base::Fail(SystemError("sync", stage_path));
    // A string_view need not end in a zero byte, which the system call requires.
    const std::string final_name(name);
    // With RENAME_NOREPLACE the kernel checks for the existing name and renames in one step, so
    // two publishers of one name cannot both succeed. With 0 a reader sees either the old file or
    // the new one.
    if (ops.renameAt(dir.get(), stage.c_str(), final_name.c_str(),
                     exclusive ? RENAME_NOREPLACE : 0) != 0) {
      return base::Fail(SystemError("rename", stage_path));
    }
    renamed = true;
    // From here the file is in place under its final name; whether that survives a power loss
    // depends on the flush, so its failure leaves the outcome open.
    if (ops.fsync(dir.get()) != 0) {
      return base::Fail(publicationOutcomeUnknown(SystemError("sync", dir_path)));
    }
    return base::Ok();
  }();
  // The outcome of the unlink is ignored, so the caller gets the error of the step that failed
  // first.
  if (!renamed) ops.unlinkAt(dir.get(), stage.c_str());
  return result;
}

}  // namespace

// Passing the sentinel as the second argument is what lets base::Is find it behind the longer
// text.
base::Error publicationOutcomeUnknown(const std::optional<base::Error>& cause) {
  if (!cause) return ErrPublicationOutcomeUnknown;
  return base::Error(ErrPublicationOutcomeUnknown.Message() + ": " + cause->Message(),
                     ErrPublicationOutcomeUnknown);
}

base::Status unixRootLock::Close() {
  if (fd_ < 0) return base::Ok();
  const int value = fd_;
  // Cleared before the system calls, so that a second Close or the destructor cannot close a
  // descriptor number that has since been given to another file.
  fd_ = -1;
  std::optional<base::Error> release;
  // The release error is captured before close can change errno, and the descriptor is closed even
  // if the release failed.
  if (ops_.flock(value, LOCK_UN) != 0) release = SystemError("flock", kLockFileName);
  std::optional<base::Error> close;
  if (ops_.close(value) != 0) close = SystemError("close", kLockFileName);
  if (release) return base::Fail(*release);
  if (close) return base::Fail(*close);
  return base::Ok();
}

base::Status platformInitializeRoot(const std::string& root, fileOps& ops) {
  if (!Absolute(root)) return base::Fail("portable vault root must be absolute");
  // The parent must already exist; no more than the root and its three directories are created. It
  // must belong to the effective user, but its mode is not checked.
  const std::string parent = ParentOf(root);
  if (auto checked = validateUnixDirectory(ops, parent, false); !checked) {
    return base::Fail(base::Wrap("vault parent rejected: %w", checked.error()));
  }
  TW_RETURN_IF_ERROR(EnsureDirectory(ops, parent, root));
  for (std::string_view name : {kRecordsDirectory, kManifestsDirectory, kHeadsDirectory}) {
    TW_RETURN_IF_ERROR(EnsureDirectory(ops, root, Join(root, name)));
  }
  // Checks the finished layout as a whole, the directories just created included.
  return platformValidateRoot(root, ops);
}

base::Status platformValidateRoot(const std::string& root, fileOps& ops) {
  if (!Absolute(root)) return base::Fail("portable vault root must be absolute");
  TW_RETURN_IF_ERROR(validateUnixDirectory(ops, root, true));
  for (std::string_view name : {kRecordsDirectory, kManifestsDirectory, kHeadsDirectory}) {
    TW_RETURN_IF_ERROR(validateUnixDirectory(ops, Join(root, name), true));
  }
  return base::Ok();
}

// Takes the lock without writing to the lock file. The opening is not wrapped in fd, because its
// descriptor passes to unixRootLock on success; each failing path below has to close it by hand.
base::Result<std::unique_ptr<closer>> platformLockRoot(const std::string& root, fileOps& ops) {
  TW_ASSIGN_OR_RETURN(const int root_value, OpenDirectory(ops, root));
  fd root_dir(ops, root_value);
  const std::string lock_name(kLockFileName);
  const int value = ops.openAt(root_dir.get(), lock_name.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (value < 0) return base::Fail(SystemError("open", Join(root, kLockFileName)));
  // flock locks belong to the open file, so a second opening in this same process conflicts
  // with the first as another process would.
  if (ops.flock(value, LOCK_EX | LOCK_NB) != 0) {
    ops.close(value);
    return base::Fail("portable vault is already locked");
  }
  struct stat st {};
  // Checked on the open descriptor, so the file judged is the one locked. The 0600 of the opening
  // applies just to a new file; an existing one with mode 0644 gets this far and is refused.
  if (ops.fstat(value, &st) != 0 || !OwnerPrivateRegular(st)) {
    ops.flock(value, LOCK_UN);
    ops.close(value);
    return base::Fail("portable vault lock file rejected");
  }
  return std::unique_ptr<closer>(std::make_unique<unixRootLock>(ops, value));
}

base::Status platformPublishImmutable(const std::string& root, std::string_view directory,
                                      std::string_view name, base::ByteSpan contents, fileOps& ops,
                                      base::RandomSource& random) {
  // Empty contents are refused because platformReadRegular rejects a file of size 0, so such a
  // file could never be read back.
  if (!SingleComponent(name) || contents.empty()) {
    return base::Fail("immutable publication inputs rejected");
  }
  return Publish(root, directory, name, contents, true, ops, random);
}

base::Status platformReplaceHead(const std::string& root, std::string_view name,
                                 base::ByteSpan contents, fileOps& ops,
                                 base::RandomSource& random) {
  // The exact comparison also rules out slashes and zero bytes in the name.
  if (name != kHeadFileName || contents.empty()) {
    return base::Fail("head publication inputs rejected");
  }
  return Publish(root, kHeadsDirectory, name, contents, false, ops, random);
}

base::Result<base::Bytes> platformReadRegular(const std::string& root, std::string_view directory,
                                              std::string_view name, size_t max_size,
                                              fileOps& ops) {
  if (!SingleComponent(name) || max_size == 0) {
    return base::Fail("portable vault read inputs rejected");
  }
  const std::string dir_path = Join(root, directory);
  TW_ASSIGN_OR_RETURN(const int dir_value, OpenDirectory(ops, dir_path));
  fd dir(ops, dir_value);
  const std::string file_name(name);
  // Non-blocking, so that a FIFO put in the file's place is refused by the check below instead
  // of stalling the opening; regular files ignore the flag.
  fd file(ops, ops.openAt(dir.get(), file_name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  const std::string path = dir_path + "/" + file_name;
  if (file.get() < 0) return base::Fail(SystemError("open", path));
  // The status comes from the open descriptor, so the checks apply to the very file that is read.
  struct stat st {};
  if (ops.fstat(file.get(), &st) != 0) return base::Fail(SystemError("stat", path));
  // The sign is tested before the cast, since a negative size would become a huge unsigned one.
  // The limit is inclusive and applied before the buffer is allocated: 4 bytes pass with max_size
  // 4 and fail with 3.
  if (!OwnerPrivateRegular(st) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > max_size) {
    return base::Fail("portable vault file rejected");
  }
  base::Bytes contents(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ops.read(file.get(), contents.data() + done, contents.size() - done);
    if (n < 0) return base::Fail(SystemError("read", path));
    // The file became shorter after its size was taken; a partly filled buffer is not returned.
    // Bytes appended after that moment are not read.
    if (n == 0) return base::Fail(base::ErrUnexpectedEOF);
    done += static_cast<size_t>(n);
  }
  return contents;
}

base::Result<std::vector<std::string>> platformListRegular(const std::string& root,
                                                           std::string_view directory,
                                                           fileOps& ops) {
  const std::string dir_path = Join(root, directory);
  TW_ASSIGN_OR_RETURN(const int dir_value, OpenDirectory(ops, dir_path));
  fd dir(ops, dir_value);
  std::vector<std::string> names;
  if (ops.readDirectory(dir.get(), names) != 0)
    return base::Fail(SystemError("readdirent", dir_path));
  // One unacceptable entry fails the whole listing, and so does a file that vanishes before its
  // status is taken. A stage file left by an interrupted publication meets the checks and is
  // listed, so callers have to expect such names. The order is that of readDirectory.
  for (const std::string& name : names) {
    struct stat st {};
    if (ops.fstatAt(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(SystemError("lstat", dir_path + "/" + name));
    }
    if (!OwnerPrivateRegular(st)) return base::Fail("portable vault directory entry rejected");
  }
  return names;
}

base::Status platformRemoveRegular(const std::string& root, std::string_view directory,
                                   std::string_view name, fileOps& ops) {
  if (!SingleComponent(name)) return base::Fail("portable vault removal inputs rejected");
  const std::string dir_path = Join(root, directory);
  TW_ASSIGN_OR_RETURN(const int dir_value, OpenDirectory(ops, dir_path));
  fd dir(ops, dir_value);
  const std::string file_name(name);
  const std::string path = dir_path + "/" + file_name;
  struct stat st {};
  // The entry itself is examined, so a symlink is refused and its target stays untouched.
  if (ops.fstatAt(dir.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SystemError("lstat", path));
  }
  if (!OwnerPrivateRegular(st)) return base::Fail("portable vault removal target rejected");
  if (ops.unlinkAt(dir.get(), file_name.c_str()) != 0)
    return base::Fail(SystemError("unlink", path));
  // An error here comes after the name has been removed, so the caller cannot take it to mean that
  // the file is still there.
  if (ops.fsync(dir.get()) != 0) return base::Fail(SystemError("sync", dir_path));
  return base::Ok();
}

base::Status pathVaultRootIO::initialize() { return platformInitializeRoot(root, ops_); }
base::Status pathVaultRootIO::validate() { return platformValidateRoot(root, ops_); }
base::Result<std::unique_ptr<closer>> pathVaultRootIO::lock() {
  return platformLockRoot(root, ops_);
}
base::Status pathVaultRootIO::publishImmutable(std::string_view directory, std::string_view name,
                                               base::ByteSpan contents) {
  return platformPublishImmutable(root, directory, name, contents, ops_, random_);
}
base::Status pathVaultRootIO::replaceHead(std::string_view name, base::ByteSpan contents) {
  return platformReplaceHead(root, name, contents, ops_, random_);
}
base::Result<base::Bytes> pathVaultRootIO::readRegular(std::string_view directory,
                                                       std::string_view name, size_t max_size) {
  return platformReadRegular(root, directory, name, max_size, ops_);
}
base::Result<std::vector<std::string>> pathVaultRootIO::listRegular(std::string_view directory) {
  return platformListRegular(root, directory, ops_);
}
base::Status pathVaultRootIO::removeRegular(std::string_view directory, std::string_view name) {
  return platformRemoveRegular(root, directory, name, ops_);
}

}  // namespace cspvault
