#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_PUBLISH_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_PUBLISH_H_

#include <functional>
#include <string>
#include <tuple>

#include "base/result.h"
#include "base/unique_fd.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"

namespace filetransfer {

// Publication of a staged file under its final name without ever replacing what exists there,
// also when a competing writer creates the name after the caller's own conflict test.

// One shared value, so that callers recognise it as the cause of a wrapped error.
inline const base::Error& ErrUnsupportedTargetFilesystem = base::Sentinel(
    "das Zieldateisystem unterstützt keine sichere atomare Veröffentlichung ohne Überschreiben");
inline const base::Error& ErrInvalidPublicationLeaf =
    base::Sentinel("invalid publication leaf name");

// Makes a hard link from `source` to `destination` and fails when the destination exists.
using LinkOperation =
    std::function<base::Status(const std::string& source, const std::string& destination)>;

// The hard link of a rooted handle, as the paste engine passes it.
LinkOperation RootedLink(const RootedDir& root);

// Links, and where linking fails renames exclusively; on success the destination's folder is
// flushed to disk. Both paths lie inside `root`.
base::Status publishNoReplaceWithLink(const RootedDir& root, const std::string& source,
                                      const std::string& destination, const LinkOperation& link);
// The same publication between two held folders: a hard link from `source_leaf` in `source_dir`
// to `destination_leaf` in `destination_dir`, else an exclusive rename, with the same errors.
// Nothing is flushed: a caller that publishes many files makes them durable once, at its end.
base::Status publishNoReplaceAt(int source_dir, const std::string& source_leaf,
                                int destination_dir, const std::string& destination_leaf);
// renameat2 with RENAME_NOREPLACE between the two parent folders.
base::Status atomicRenameNoReplace(const RootedDir& root, const std::string& source,
                                   const std::string& destination);
// Descriptors of both parent folders and both leaf names; a leaf "." or ".." is refused before
// anything is opened.
base::Result<std::tuple<base::UniqueFd, base::UniqueFd, std::string, std::string>>
publishParentHandles(const RootedDir& root, const std::string& source,
                     const std::string& destination);
// True for the errors by which this platform says that an exclusive rename is not supported.
bool exclusiveRenameUnsupported(const base::Error& err);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_PUBLISH_H_
