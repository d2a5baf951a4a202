#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_PLATFORM_CALLS_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_PLATFORM_CALLS_H_

#include <string>

#include "base/result.h"
#include "stream-tools/internal/readonlyfs/descriptor.h"

// Linux stand-ins for the directory-relative calls the writable roots were designed around:
// rename without replacing, clone of a file with its access control list, the immutable and
// append-only flags, event-only opens, removal of an access control list, and mount identity.
namespace writefs {

// Renames without ever replacing an existing name (EEXIST when it exists). A file system that
// cannot rename this way fails with ErrUnsupported.
base::Status RenameNew(int from_dir, const std::string& from, int to_dir, const std::string& to);
// A plain rename that replaces the destination.
base::Status RenameReplace(int from_dir, const std::string& from, int to_dir,
                           const std::string& to);

// Creates `dst` in `dst_dir` as a stand-in for the regular file `src` of `src_dir` (never
// following links), with its owner where the process may set it, its mode and its extended
// attributes, POSIX access control lists included. The data is shared by a copy-on-write clone
// where the file system offers one; elsewhere it is not copied, because the only caller (the
// replacement stage) truncates it at once.
base::Status CloneForReplacement(int src_dir, const std::string& src, int dst_dir,
                                 const std::string& dst);

// True when the file carries the immutable or the append-only flag; file systems without flags
// carry neither.
base::Result<bool> ImmutableOrAppendOnly(const readonlyfs::Descriptor& fd);

// Opens an entry only to identify it (O_PATH): no read or write permission is needed and nothing
// about the entry changes.
base::Result<readonlyfs::Descriptor> OpenEventOnly(int dir, const std::string& name,
                                                   std::string label);

// Removes every POSIX access control list (access and default) of the open entry. A failure is
// "Temporäre Dateirechte konnten nicht abgesichert werden: <cause> ()".
base::Status ClearAcl(const readonlyfs::Descriptor& fd);

// True when both descriptors lie on the same mount (same mount identity and device).
base::Result<bool> SameMount(const readonlyfs::Descriptor& a, const readonlyfs::Descriptor& b);
base::Result<bool> SameMount(const readonlyfs::Descriptor& a, int b);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_PLATFORM_CALLS_H_
