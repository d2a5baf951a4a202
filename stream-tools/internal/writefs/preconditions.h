#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_PRECONDITIONS_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_PRECONDITIONS_H_

// The checks every change of a writable root makes on a name in a held parent directory. Shared
// by the root, its staged writes and its bounded removal; not part of what the package offers.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "stream-tools/internal/readonlyfs/descriptor.h"

namespace writefs {

// Stat without following links; a system failure is returned unchanged, an entry that is
// neither a regular file nor a directory is ErrUnsupported.
base::Result<struct stat> MetadataAt(int dir, const std::string& name);

// The destination precondition: create-only wants no entry; with a version, a regular file
// carrying that token. Otherwise ErrConflict (ErrUnsupported for special entries).
base::Status CheckDestination(int dir, const std::string& name, bool create_only,
                              std::string_view version);

// The source of a move or the root of a removal must be a regular file or directory carrying
// `version`; returns its stat record.
base::Result<struct stat> RequireVersion(int dir, const std::string& name,
                                         std::string_view version);

// Proves that the regular file carrying `version` may be replaced: not set-user-ID or
// set-group-ID, owned by the effective user, and openable for writing. Returns the write-only
// descriptor ("replace-permission") and the file's stat record.
struct Replacement {
  readonlyfs::Descriptor fd;
  struct stat st;
};
base::Result<Replacement> OpenReplacement(int dir, const std::string& name,
                                          std::string_view version);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_PRECONDITIONS_H_
