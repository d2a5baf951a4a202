#ifndef COMPANION_E2EE_INTERNAL_OWNERFILE_OWNERFILE_H_
#define COMPANION_E2EE_INTERNAL_OWNERFILE_OWNERFILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

// Small files and directories that only the effective user may touch: passphrase files, private
// configuration for worker processes, per-run working directories. Every operation works relative
// to an opened parent directory, never follows a symbolic link in the last path component, checks
// that what it opened belongs to the effective user and grants nothing to group or others, and
// removes what it created when a later step fails. Paths are cleaned lexically and made absolute
// against the current directory; the results are those absolute paths.
namespace ownerfile {

inline constexpr size_t kMaxContents = 65536;

// Creates the directory with mode 0700 (one level; the parent must exist) or accepts an existing
// one of the user, tightening a directory such as 0755 to 0700. A directory that is sticky or
// writable by group or others is refused rather than tightened, as it is shared by design. The
// error of creating it is returned unchanged (see ErrnoDetail); it does not remove a directory it
// created when a later check fails.
base::Result<std::string> EnsureDirectory(std::string_view path);

// Ensures `parent` as above and creates in it a new owner-private directory named `prefix`
// followed by 32 lowercase hexadecimal digits from `random`.
base::Result<std::string> MkdirTemp(std::string_view parent, std::string_view prefix,
                                    base::RandomSource& random = base::SystemRandom());

// Creates a new owner-private file (mode 0600) with 1 to kMaxContents bytes and flushes it and its
// directory to stable storage; an existing name (a link too) is never replaced. The file is written
// under a name of its own and then given its name, so that another process never finds the name
// holding less than the whole contents. Ensures the parent directory first. On failure nothing of
// the file is left behind.
base::Result<std::string> WriteExclusive(std::string_view path, base::ByteSpan contents);

// Reads an owner-private file of at most `max` (1 to kMaxContents) bytes. The contents are
// usually secrets, so they come in a buffer that wipes itself.
base::Result<base::SecureBytes> Read(std::string_view path, size_t max);

}  // namespace ownerfile

#endif  // COMPANION_E2EE_INTERNAL_OWNERFILE_OWNERFILE_H_
