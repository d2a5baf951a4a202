#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_ROOTED_DIR_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_ROOTED_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace filetransfer {

// A held folder descriptor through which no path leaves the folder: every path is walked one
// element at a time from the held descriptor, never following a symbolic link, and an empty,
// "." or ".." element is refused with EINVAL. Paths are "/"-separated and relative; "." and ""
// name the folder itself. System failures carry their error number (readonlyfs::ErrnoOf).
class RootedDir {
 public:
  RootedDir() = default;
  explicit RootedDir(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens an absolute folder path; a final symbolic link is not followed.
  static base::Result<RootedDir> Open(const std::string& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void Close() { fd_.Reset(); }

  // A fresh read-only descriptor of the folder at `rel`.
  base::Result<base::UniqueFd> OpenDir(std::string_view rel) const;
  // The folder at `rel` as a rooted handle of its own.
  base::Result<RootedDir> Sub(std::string_view rel) const;
  // Opens the entry at `rel` with `flags` (O_NOFOLLOW is added).
  base::Result<base::UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  base::Result<struct stat> Lstat(std::string_view rel) const;
  base::Status Mkdir(std::string_view rel, mode_t mode) const;
  // Creates every missing folder of `rel`; an existing one must be a folder.
  base::Status MkdirAll(std::string_view rel, mode_t mode) const;
  // A hard link at `to` of the file at `from`; fails with EEXIST when `to` exists.
  base::Status Link(std::string_view from, std::string_view to) const;
  // Removes `rel` and everything below it, never following links; a missing entry is no failure.
  base::Status RemoveAll(std::string_view rel) const;
  // Flushes the whole file system that holds the folder (syncfs): one barrier for many files.
  // Fails when the flush, or a write back since the handle was opened, failed.
  base::Status SyncFilesystem() const;

 private:
  base::UniqueFd fd_;
};

// Descriptors of folders inside one rooted handle, held for a run of operations on entries of
// the same folders, so that a transfer of many files walks each folder's path once instead of
// once per file and per call. A folder is opened as RootedDir::OpenDir does (no link followed
// anywhere on the way), starting from the deepest held ancestor. At most `capacity` are held;
// the one used longest ago is closed first. The handle must outlive the cache.
class FolderCache {
 public:
  explicit FolderCache(const RootedDir& root, size_t capacity = 64)
      : root_(root), capacity_(capacity == 0 ? 1 : capacity) {}
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  // The descriptor of the folder at `rel` ("." or "" for the handle's folder); it stays valid
  // until the next call that opens a folder, or Forget.
  base::Result<int> Get(std::string_view rel);
  // The same descriptor, held for as long as the caller keeps it, also after the cache has let
  // it go: for work on the folder that another task finishes later.
  base::Result<std::shared_ptr<const base::UniqueFd>> Hold(std::string_view rel);
  bool Holds(std::string_view rel) const { return index_.contains(Normal(rel)); }
  // Drops `rel` and everything held below it.
  void Forget(std::string_view rel);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const base::UniqueFd>>;
  static std::string Normal(std::string_view rel) {
    return rel.empty() ? std::string(".") : std::string(rel);
  }

  const RootedDir& root_;
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The elements of a relative path; null when one is empty, "." or "..". "" and "." have none.
std::optional<std::vector<std::string>> SplitRelative(std::string_view rel);
// Parent path ("." at the top) and last element of a relative path.
std::pair<std::string, std::string> SplitParent(std::string_view rel);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_ROOTED_DIR_H_
