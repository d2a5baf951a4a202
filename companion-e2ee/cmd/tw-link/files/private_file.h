#ifndef COMPANION_E2EE_CMD_TW_LINK_FILES_PRIVATE_FILE_H_
#define COMPANION_E2EE_CMD_TW_LINK_FILES_PRIVATE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "base/unique_fd.h"

// The owner-only files that the link program's commands read and write: keys, descriptors,
// passphrases and what a command hands to its user. A file is taken as the user's own only when
// it is a regular file that grants nothing to group or others, seen through the very descriptor
// that is read, so a link, a pipe or a file swapped in after a check is never read instead.
namespace twlink {

inline const base::Error& ErrPrivateRegularFile = base::Sentinel("private regular file required");
inline const base::Error& ErrPrivatePermissions =
    base::Sentinel("private file permissions rejected");

// The whole file of at most `max` bytes, in a buffer that wipes itself.
base::Result<base::SecureBytes> readPrivate(std::string_view path, size_t max);

// The file at `path` opened once for reading, without following a link in its last component
// and without waiting for a writer of a pipe, with what that descriptor says of the file. An
// open error carries ownerfile::ErrnoDetail, so that callers can tell absence (ENOENT).
struct OpenedFile {
  base::UniqueFd fd;
  struct stat st {};
};
base::Result<OpenedFile> openUnfollowed(std::string_view path);
// Everything left to read from `fd`, failing with `too_large` when it holds more than `max`
// bytes (a file that grew after it was inspected, say).
base::Result<base::SecureBytes> readBounded(int fd, size_t max, const base::Error& too_large);

// Creates the missing directories of `path` with mode 0700, as mkdir -p does; existing ones are
// left as they are, for the caller to judge.
base::Status makeDirectories(std::string_view path);

// Creates `path` (it must not exist) with mode 0600 and writes `bytes`, synced; on a failed
// write or sync nothing of the file is left.
base::Status writePrivateBytes(std::string_view path, base::ByteSpan bytes);

// `value` as compact JSON without a final line feed, written as writePrivateBytes writes; the
// encoding is wiped before this returns, since such files usually hold secrets.
template <jsonrecord::Record T>
base::Status writePrivateJSON(std::string_view path, const T& value) {
  std::string encoded = jsonrecord::Write(value);
  base::Status status = writePrivateBytes(path, base::AsBytes(encoded));
  base::Wipe(encoded.data(), encoded.size());
  return status;
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FILES_PRIVATE_FILE_H_
