/*
 * Checks that a name in an open parent directory still is what the caller believes before it is
 * changed. Each check takes a fresh stat and compares its version token with the caller's. An
 * entry that is missing although a version was given counts as ErrConflict, like a changed one,
 * while other system failures pass through.
 */
#include "stream-tools/internal/writefs/preconditions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"

namespace writefs {

using readonlyfs::IsErrno;
using readonlyfs::VersionToken;

base::Result<struct stat> MetadataAt(int dir, const std::string& name) {
  TW_ASSIGN_OR_RETURN(struct stat st, readonlyfs::StatAt(dir, name));
  if (!readonlyfs::IsRegularOrDirectory(st)) return base::Fail(ErrUnsupported);
  return st;
}

base::Status CheckDestination(int dir, const std::string& name, bool create_only,
                              std::string_view version) {
  // Exactly one of the two must be given: create-only with a version, or neither, is a conflict
  // before the file system is touched.
  if (create_only == !version.empty()) return base::Fail(ErrConflict);
  auto st = readonlyfs::StatAt(dir, name);
  if (create_only) {
    if (!st) {
      if (IsErrno(st.error(), ENOENT)) return base::Ok();
      return base::Fail(st.error());
    }
    return base::Fail(ErrConflict);
  }
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return base::Fail(ErrConflict);
    return base::Fail(st.error());
  }
  if (!readonlyfs::IsRegularOrDirectory(*st)) return base::Fail(ErrUnsupported);
  // A directory is a conflict even if its token matches, since only regular files can be replaced.
  if (S_ISREG(st->st_mode) && VersionToken(*st) == version) return base::Ok();
  return base::Fail(ErrConflict);
}

base::Result<struct stat> RequireVersion(int dir, const std::string& name,
                                         std::string_view version) {
  if (version.empty()) return base::Fail(ErrConflict);
  auto st = MetadataAt(dir, name);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return base::Fail(ErrConflict);
    return base::Fail(st.error());
  }
  if (VersionToken(*st) != version) return base::Fail(ErrConflict);
  return *st;
}

base::Result<Replacement> OpenReplacement(int dir, const std::string& name,
                                          std::string_view version) {
  auto st = readonlyfs::StatAt(dir, name);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return base::Fail(ErrConflict);
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode) || VersionToken(*st) != version) return base::Fail(ErrConflict);
  if ((st->st_mode & (S_ISUID | S_ISGID)) != 0) return base::Fail(ErrUnsupported);
  if (st->st_uid != geteuid()) return base::Fail(ErrUnsupported);
  // Opening for writing is itself the permission test; without O_TRUNC the content stays
  // untouched.
  TW_ASSIGN_OR_RETURN(
      readonlyfs::Descriptor fd,
      readonlyfs::OpenAt(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, "replace-permission"));
  TW_ASSIGN_OR_RETURN(struct stat opened, fd.Stat());
  // The name may have been pointed at another file since the first stat, so the token is compared
  // again on the descriptor that is handed out.
  if (VersionToken(opened) != version) return base::Fail(ErrConflict);
  return Replacement{std::move(fd), opened};
}

}  // namespace writefs
