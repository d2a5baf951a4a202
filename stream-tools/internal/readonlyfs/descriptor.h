#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_DESCRIPTOR_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_DESCRIPTOR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace readonlyfs {

// An owned open descriptor with the name that low-level I/O errors on it carry ("share-entry",
// "write-parent", …). The share roots walk every path through these, one element at a time.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  const std::string& name() const { return name_; }

  // Closes the descriptor; closing an invalid one is no failure.
  base::Status Close();
  // The descriptor's stat record ("stat <name>: …" on failure).
  base::Result<struct stat> Stat() const;

 private:
  base::UniqueFd fd_;
  std::string name_;
};

// openat relative to `dir`; the failure is the system's own error.
base::Result<Descriptor> OpenAt(int dir, const std::string& name, int flags, std::string label,
                                mode_t mode = 0);

// Opens a directory read-only, without following a link, close-on-exec. A symbolic link fails with
// ELOOP, as the no-follow open of a link does for files, so that every walk reports links alike.
base::Result<Descriptor> OpenDirectoryAt(int dir, const std::string& name, std::string label);

// Opens the absolute folder `path` of a share root as a directory after cleaning it lexically
// (repeated "/", "." and ".." collapsed). Links in the leading part are followed, a final link is
// not (ELOOP, as with OpenDirectoryAt).
base::Result<Descriptor> OpenRootDirectory(std::string_view path, std::string label);

// The lexically cleaned form of an absolute path.
std::string CleanAbsolutePath(std::string_view path);

// Stat of a name relative to `dir`, never following a link.
base::Result<struct stat> StatAt(int dir, const std::string& name);

// Reads at most `max` names of the directory (without "." and ".."), in the order the system
// returns them, from its start.
base::Result<std::vector<std::string>> ReadNames(const Descriptor& dir, size_t max);

// True for the two kinds of entries that a share may open.
inline bool IsRegularOrDirectory(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Same device and inode.
bool SameFile(const struct stat& a, const struct stat& b);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_DESCRIPTOR_H_
