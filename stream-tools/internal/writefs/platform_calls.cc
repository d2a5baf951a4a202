/*
 * Wraps the Linux calls behind changes to a writable root: renames, preparing a replacement file,
 * flags, access control lists and mount identity. The functions work on open descriptors or on
 * names relative to a directory descriptor, and turn errno into a base error. A feature that the
 * file system lacks is judged case by case: absent attributes, lists and flags count as nothing to
 * do, while a missing no-replace rename or mount identity is an error.
 */
#include "stream-tools/internal/writefs/platform_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"

namespace writefs {
namespace {

using readonlyfs::Descriptor;
using readonlyfs::SystemFailure;

// ENOTTY is what an ioctl gives when the file system does not know the request.
bool Unsupported(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == ENOTTY; }

base::Status CopyExtendedAttributes(const Descriptor& src, const Descriptor& dst) {
  std::vector<char> names(4096);
  ssize_t length;
  while (true) {
    length = flistxattr(src.get(), names.data(), names.size());
    if (length >= 0) break;
    if (Unsupported(errno)) return base::Ok();
    // ERANGE means the list did not fit. The buffer doubles from 4096 bytes up to 1 MiB; if that
    // is still too small, the copy fails with E2BIG.
    if (errno != ERANGE) return base::Fail(SystemFailure("listxattr", src.name(), errno));
    names.resize(names.size() * 2);
    if (names.size() > (1u << 20)) return base::Fail(SystemFailure("listxattr", src.name(), E2BIG));
  }
  std::vector<char> value;
  // The list holds names one after another, each ended by a NUL. For "user.a" and "user.b" the
  // length is 14 and `at` goes 0, 7, 14. It moves on before the calls below, so `continue` cannot
  // repeat a name.
  for (ssize_t at = 0; at < length;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    // A size of zero only asks how long the value is. ENODATA here means the attribute vanished
    // after the listing, which is no failure.
    ssize_t size = fgetxattr(src.get(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) continue;
      return base::Fail(SystemFailure("getxattr", src.name(), errno));
    }
    value.resize(static_cast<size_t>(size));
    size = fgetxattr(src.get(), name.c_str(), value.data(), value.size());
    if (size < 0) return base::Fail(SystemFailure("getxattr", src.name(), errno));
    if (fsetxattr(dst.get(), name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
      // Attributes of the system's own namespaces that the process may not set, or that the
      // target file system does not keep, stay behind; user attributes and ACLs must arrive.
      const bool own = name.starts_with("user.") || name.starts_with("system.posix_acl");
      if (!own && (errno == EPERM || Unsupported(errno))) continue;
      return base::Fail(SystemFailure("setxattr", dst.name(), errno));
    }
  }
  return base::Ok();
}

base::Status RemoveAclNamed(const Descriptor& fd, const char* name) {
  if (fremovexattr(fd.get(), name) == 0) return base::Ok();
  // Saved at once, because building the path and the second call may change errno.
  int code = errno;
  if (code == EBADF) {
    // Descriptors opened only to identify an entry take no attribute calls; their magic link
    // names exactly the same inode.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (removexattr(proc.c_str(), name) == 0) return base::Ok();
    code = errno;
  }
  // An entry that has no such list is already in the wanted state.
  if (code == ENODATA || Unsupported(code)) return base::Ok();
  return base::Fail(SystemFailure("removexattr", fd.name(), code));
}

base::Result<struct statx> MountIdentity(int fd, const std::string& label) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
    return base::Fail(SystemFailure("statx", label, errno));
  }
  // The kernel may succeed without filling in the mount ID. Going on would compare a field that
  // carries no meaning.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) {
    return base::Fail(SystemFailure("statx", label, EOPNOTSUPP));
  }
  return stx;
}

}  // namespace

base::Status RenameNew(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  // renameat2 answers EINVAL when the file system does not support RENAME_NOREPLACE. Other codes,
  // EEXIST among them, reach the caller as they are.
  if (errno == EINVAL) return base::Fail(ErrUnsupported);
  return base::Fail(SystemFailure(errno));
}

base::Status RenameReplace(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) {
  if (renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return base::Ok();
  return base::Fail(SystemFailure(errno));
}

base::Status CloneForReplacement(int src_dir, const std::string& src, int dst_dir,
                                 const std::string& dst) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is checked on the opened
  // descriptor, so a later swap of the name does not matter.
  TW_ASSIGN_OR_RETURN(
      Descriptor source,
      readonlyfs::OpenAt(src_dir, src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "replace-source"));
  TW_ASSIGN_OR_RETURN(struct stat st, source.Stat());
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrUnsupported);
  // O_EXCL refuses an existing name, and 0600 keeps other users out until the final mode is set at
  // the end.
  TW_ASSIGN_OR_RETURN(Descriptor clone,
                      readonlyfs::OpenAt(dst_dir, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                         "write-data", 0600));
  // Sharing the data is free where it works and pointless to replace by a copy.
  (void)ioctl(clone.get(), FICLONE, source.get());
  // Attributes come before owner and mode: setting a user attribute needs write permission on the
  // file, which a mode such as 0400 would already have taken away.
  TW_RETURN_IF_ERROR(CopyExtendedAttributes(source, clone));
  // Without the privilege to give files away, the clone stays with the process's own user.
  if (fchown(clone.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return base::Fail(SystemFailure("chown", clone.name(), errno));
  }
  // Must follow the chown, which can clear the set-user-ID and set-group-ID bits. The mask drops
  // the file type: 0100644 becomes 0644.
  if (fchmod(clone.get(), st.st_mode & 07777) != 0) {
    return base::Fail(SystemFailure("chmod", clone.name(), errno));
  }
  return clone.Close();
}

base::Result<bool> ImmutableOrAppendOnly(const Descriptor& fd) {
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    if (Unsupported(errno) || errno == EINVAL) return false;
    return base::Fail(SystemFailure("getflags", fd.name(), errno));
  }
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

base::Result<Descriptor> OpenEventOnly(int dir, const std::string& name, std::string label) {
  // With both flags a symbolic link is opened itself, not its target. Attribute calls on such a
  // descriptor give EBADF, which RemoveAclNamed handles.
  return readonlyfs::OpenAt(dir, name, O_PATH | O_NOFOLLOW, std::move(label));
}

base::Status ClearAcl(const Descriptor& fd) {
  // Only directories carry a default list; a missing one counts as removed, so the loop serves
  // files too.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    auto removed = RemoveAclNamed(fd, name);
    if (!removed) {
      return base::Fail(base::Wrap("Temporäre Dateirechte konnten nicht abgesichert werden: %w ()",
                                   removed.error()));
    }
  }
  return base::Ok();
}

base::Result<bool> SameMount(const Descriptor& a, int b) {
  TW_ASSIGN_OR_RETURN(struct statx first, MountIdentity(a.get(), a.name()));
  TW_ASSIGN_OR_RETURN(struct statx second, MountIdentity(b, "removal-parent"));
  // False means two known, different mounts; a failed lookup is returned as an error instead.
  return first.stx_mnt_id == second.stx_mnt_id && first.stx_dev_major == second.stx_dev_major &&
         first.stx_dev_minor == second.stx_dev_minor;
}

base::Result<bool> SameMount(const Descriptor& a, const Descriptor& b) {
  return SameMount(a, b.get());
}

}  // namespace writefs
