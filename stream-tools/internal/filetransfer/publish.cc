/*
 * Gives a staged file its final name by hard link and, where the link fails for whatever reason,
 * by an exclusive rename. One entry point takes paths inside a rooted handle and flushes the
 * destination's folder; the other works on two folders the caller holds. Both build their failure
 * in PublicationFailure, which picks the fixed error or a plain one by the rename's error number.
 */
#include "stream-tools/internal/filetransfer/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

// Trailing slashes are dropped first, so "a/b/" gives "b" and "missing/../" gives "..", which
// publishParentHandles then refuses.
std::string Leaf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // A path without a slash lies directly in the root, so "f" has the parent "."; "a/b/" gives "a".
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// A published name survives a crash only once its folder is on disk; a failure here changes
// nothing about the publication itself, which has happened.
void SyncFolderOf(const RootedDir& root, const std::string& path) {
  if (base::Result<base::UniqueFd> dir = root.OpenDir(ParentOf(path))) (void)::fsync(dir->get());
}

}  // namespace

LinkOperation RootedLink(const RootedDir& root) {
  // Holds the root by reference: it must outlive the returned function.
  return [&root](const std::string& source, const std::string& destination) {
    return root.Link(source, destination);
  };
}

base::Result<std::tuple<base::UniqueFd, base::UniqueFd, std::string, std::string>>
publishParentHandles(const RootedDir& root, const std::string& source,
                     const std::string& destination) {
  std::string source_leaf = Leaf(source);
  std::string destination_leaf = Leaf(destination);
  // Neither folder is open yet, so a bad destination leaf is reported even when the source folder
  // is missing.
  for (const std::string& leaf : {source_leaf, destination_leaf}) {
    if (leaf == "." || leaf == "..") return base::Fail(ErrInvalidPublicationLeaf);
  }
  TW_ASSIGN_OR_RETURN(base::UniqueFd source_dir, root.OpenDir(ParentOf(source)));
  TW_ASSIGN_OR_RETURN(base::UniqueFd destination_dir, root.OpenDir(ParentOf(destination)));
  return std::make_tuple(std::move(source_dir), std::move(destination_dir), std::move(source_leaf),
                         std::move(destination_leaf));
}

base::Status atomicRenameNoReplace(const RootedDir& root, const std::string& source,
                                   const std::string& destination) {
  TW_ASSIGN_OR_RETURN(auto handles, publishParentHandles(root, source, destination));
  auto& [source_dir, destination_dir, source_leaf, destination_leaf] = handles;
  if (::renameat2(source_dir.get(), source_leaf.c_str(), destination_dir.get(),
                  destination_leaf.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(readonlyfs::SystemFailure(errno));
  }
  return base::Ok();
}

bool exclusiveRenameUnsupported(const base::Error& err) {
  const std::optional<int> code = readonlyfs::ErrnoOf(err);
  // An error without an error number leaves `code` empty, which equals none of these and gives
  // false.
  return code == EINVAL || code == EOPNOTSUPP || code == ENOSYS;
}

namespace {

base::Error PublicationFailure(const base::Error& link_error, const base::Error& rename_error) {
  // Joining both keeps the sentinel and the rename's error number recognisable in one error; the
  // link's error survives only as text.
  if (exclusiveRenameUnsupported(rename_error)) {
    return base::Error(ErrUnsupportedTargetFilesystem.Message() + ": Hardlink fehlgeschlagen (" +
                           link_error.Message() +
                           "); exklusives Umbenennen fehlgeschlagen: " + rename_error.Message(),
                       base::Join({ErrUnsupportedTargetFilesystem, rename_error}));
  }
  return base::Error("hardlink publication failed (" + link_error.Message() +
                         "); atomic no-replace rename failed: " + rename_error.Message(),
                     rename_error);
}

}  // namespace

base::Status publishNoReplaceWithLink(const RootedDir& root, const std::string& source,
                                      const std::string& destination, const LinkOperation& link) {
  base::Status linked = link(source, destination);
  if (linked) {
    SyncFolderOf(root, destination);
    return base::Ok();
  }
  // Even a link that failed because the name exists gets here; the rename then fails with EEXIST
  // too and nothing is overwritten. A successful rename takes the source name away, whereas after
  // a link it remains.
  base::Status renamed = atomicRenameNoReplace(root, source, destination);
  if (renamed) {
    SyncFolderOf(root, destination);
    return base::Ok();
  }
  return base::Fail(PublicationFailure(linked.error(), renamed.error()));
}

base::Status publishNoReplaceAt(int source_dir, const std::string& source_leaf,
                                int destination_dir, const std::string& destination_leaf) {
  for (const std::string& leaf : {source_leaf, destination_leaf}) {
    // A slash would let the kernel walk out of the held folder, so a leaf has to be one plain
    // element.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
      return base::Fail(ErrInvalidPublicationLeaf);
    }
  }
  if (::linkat(source_dir, source_leaf.c_str(), destination_dir, destination_leaf.c_str(), 0) ==
      0) {
    return base::Ok();
  }
  // Taken before the rename, which may overwrite errno.
  const base::Error link_error = readonlyfs::SystemFailure(errno);
  if (::renameat2(source_dir, source_leaf.c_str(), destination_dir, destination_leaf.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  return base::Fail(PublicationFailure(link_error, readonlyfs::SystemFailure(errno)));
}

}  // namespace filetransfer
