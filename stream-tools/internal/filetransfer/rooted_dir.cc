/*
 * Carries out file operations below a held folder descriptor by opening paths one name at a time.
 * A path is split by SplitRelative, then Walk opens each folder relative to the one before, so a
 * symbolic link anywhere on the way stops the operation. Operations on a single entry go through
 * Parent, which yields the entry's folder and its leaf name for one *at call. FolderCache repeats
 * the same walk but keeps the resulting descriptors in a list ordered by use, with an index by
 * path into that list; the two must change together.
 */
#include "stream-tools/internal/filetransfer/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

// O_NOFOLLOW covers just the last component of a path, which is why folders are opened one name at
// a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error Errno(int code) { return readonlyfs::SystemFailure(code); }

base::Result<base::UniqueFd> OpenDirAt(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(Errno(errno));
  return base::UniqueFd(fd);
}

// The system calls take c_str(), which ends at the first NUL, so "a\0b" would act on "a" unless
// refused beforehand.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Walks every element of `elements` but the last `keep` from `root`.
base::Result<base::UniqueFd> Walk(int root, const std::vector<std::string>& elements, size_t keep) {
  // Reopening "." gives a descriptor of its own, so the result can be closed without touching
  // `root`, also when there are no elements to walk.
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenDirAt(root, "."));
  // Adding `keep` to i avoids unsigned wraparound in size() - keep. For a/b/c with keep 1 this
  // opens a, then b.
  for (size_t i = 0; i + keep < elements.size(); ++i) {
    TW_ASSIGN_OR_RETURN(base::UniqueFd next, OpenDirAt(dir.get(), elements[i]));
    dir = std::move(next);
  }
  return dir;
}

// The parent folder's descriptor and the leaf name of a path with at least one element.
base::Result<std::pair<base::UniqueFd, std::string>> Parent(int root, std::string_view rel) {
  if (HasNul(rel)) return base::Fail(Errno(EINVAL));
  std::optional<std::vector<std::string>> elements = SplitRelative(rel);
  // "" and "." have no leaf name and are refused, so callers such as Mkdir and RemoveAll cannot
  // act on the rooted folder itself.
  if (!elements || elements->empty()) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir, Walk(root, *elements, 1));
  return std::make_pair(std::move(dir), elements->back());
}

// Works depth first and stops at the first failure; what was removed until then stays removed.
base::Status RemoveBelow(int dir, const std::string& name) {
  // Files and empty folders go in one call each; only a folder with entries is opened.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX. EPERM can also concern a file;
  // the AT_REMOVEDIR call then fails with ENOTDIR, which is reported.
  if (errno != EISDIR && errno != EPERM) return base::Fail(Errno(errno));
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
  // Systems may use either code for a folder that still has entries.
  if (errno != ENOTEMPTY && errno != EEXIST) return base::Fail(Errno(errno));
  TW_ASSIGN_OR_RETURN(base::UniqueFd sub, OpenDirAt(dir, name));
  // closedir closes the descriptor given to fdopendir, so the listing uses a duplicate and `sub`
  // stays open for the removals below.
  const int listing = ::dup(sub.get());
  if (listing < 0) return base::Fail(Errno(errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(listing);
    return base::Fail(Errno(err));
  }
  // Names are collected before anything is deleted, because changing a folder during readdir
  // leaves open which entries are still returned.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string child = e->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  ::closedir(d);
  for (const std::string& child : names) TW_RETURN_IF_ERROR(RemoveBelow(sub.get(), child));
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(Errno(errno));
  }
  return base::Ok();
}

}  // namespace

// "a/b" gives {a, b}; "/a", "a/" and "a//b" each contain an empty element and give nullopt.
std::optional<std::vector<std::string>> SplitRelative(std::string_view rel) {
  std::vector<std::string> elements;
  if (rel.empty() || rel == ".") return elements;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view element =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return elements;
}

// Splits at the last slash without validating: "a/b/c" gives {"a/b", "c"} and "c" gives {".",
// "c"}.
std::pair<std::string, std::string> SplitParent(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

base::Result<RootedDir> RootedDir::Open(const std::string& path) {
  // Requiring an absolute path keeps the result independent of the working directory.
  if (path.empty() || path[0] != '/' || HasNul(path)) return base::Fail(Errno(EINVAL));
  const int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(Errno(errno));
  return RootedDir(base::UniqueFd(fd));
}

base::Result<base::UniqueFd> RootedDir::OpenDir(std::string_view rel) const {
  if (!valid() || HasNul(rel)) return base::Fail(Errno(EINVAL));
  std::optional<std::vector<std::string>> elements = SplitRelative(rel);
  if (!elements) return base::Fail(Errno(EINVAL));
  return Walk(fd(), *elements, 0);
}

base::Result<RootedDir> RootedDir::Sub(std::string_view rel) const {
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenDir(rel));
  return RootedDir(std::move(dir));
}

base::Result<base::UniqueFd> RootedDir::OpenFile(std::string_view rel, int flags,
                                                 mode_t mode) const {
  if (!valid()) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(auto parent, Parent(fd(), rel));
  const int file =
      ::openat(parent.first.get(), parent.second.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (file < 0) return base::Fail(Errno(errno));
  return base::UniqueFd(file);
}

base::Result<struct stat> RootedDir::Lstat(std::string_view rel) const {
  if (!valid()) return base::Fail(Errno(EINVAL));
  struct stat st;
  // The folder itself has no leaf for Parent to return, so its status comes from the held
  // descriptor.
  if (rel.empty() || rel == ".") {
    if (::fstat(fd(), &st) != 0) return base::Fail(Errno(errno));
    return st;
  }
  TW_ASSIGN_OR_RETURN(auto parent, Parent(fd(), rel));
  if (::fstatat(parent.first.get(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(Errno(errno));
  }
  return st;
}

base::Status RootedDir::Mkdir(std::string_view rel, mode_t mode) const {
  if (!valid()) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(auto parent, Parent(fd(), rel));
  if (::mkdirat(parent.first.get(), parent.second.c_str(), mode) != 0) {
    return base::Fail(Errno(errno));
  }
  return base::Ok();
}

base::Status RootedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  if (!valid() || HasNul(rel)) return base::Fail(Errno(EINVAL));
  std::optional<std::vector<std::string>> elements = SplitRelative(rel);
  if (!elements) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenDirAt(fd(), "."));
  for (const std::string& element : *elements) {
    // EEXIST is accepted whether the name was there before or another process just made it; the
    // open that follows decides if it is a folder. A later failure leaves the folders created so
    // far.
    if (::mkdirat(dir.get(), element.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(Errno(errno));
    }
    // An existing name that is no folder, or a link, fails here with ENOTDIR or ELOOP.
    TW_ASSIGN_OR_RETURN(base::UniqueFd next, OpenDirAt(dir.get(), element));
    dir = std::move(next);
  }
  return base::Ok();
}

base::Status RootedDir::Link(std::string_view from, std::string_view to) const {
  if (!valid()) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(auto source, Parent(fd(), from));
  TW_ASSIGN_OR_RETURN(auto target, Parent(fd(), to));
  // With flags 0, a symbolic link at `from` is itself linked rather than its target.
  if (::linkat(source.first.get(), source.second.c_str(), target.first.get(), target.second.c_str(),
               0) != 0) {
    return base::Fail(Errno(errno));
  }
  return base::Ok();
}

base::Status RootedDir::RemoveAll(std::string_view rel) const {
  if (!valid()) return base::Fail(Errno(EINVAL));
  TW_ASSIGN_OR_RETURN(auto parent, Parent(fd(), rel));
  return RemoveBelow(parent.first.get(), parent.second);
}

base::Status RootedDir::SyncFilesystem() const {
  // The handle is not tested first: for a closed one syncfs itself reports EBADF.
  if (::syncfs(fd_.get()) != 0) return base::Fail(Errno(errno));
  return base::Ok();
}

base::Result<int> FolderCache::Get(std::string_view rel_in) {
  const std::string rel = Normal(rel_in);
  if (auto hit = index_.find(rel); hit != index_.end()) {
    // splice moves the node without invalidating iterators, so the index needs no update.
    entries_.splice(entries_.begin(), entries_, hit->second);
    return hit->second->second->get();
  }
  if (!root_.valid() || HasNul(rel)) return base::Fail(Errno(EINVAL));
  std::optional<std::vector<std::string>> elements = SplitRelative(rel);
  if (!elements) return base::Fail(Errno(EINVAL));
  // Start from the deepest folder on the way that is held already.
  size_t from = 0;
  int start = root_.fd();
  std::string prefix;
  for (size_t i = 0; i < elements->size(); ++i) {
    prefix += (i == 0 ? "" : "/") + (*elements)[i];
    // Later, longer prefixes overwrite earlier hits. With "a" and "a/b" held, a/b/c ends with from
    // = 2 and only c is opened.
    if (auto held = index_.find(prefix); held != index_.end()) {
      from = i + 1;
      start = held->second->second->get();
    }
  }
  // `start` belongs to the root or to a cache entry, so the walk goes on from a descriptor of its
  // own.
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenDirAt(start, "."));
  for (size_t i = from; i < elements->size(); ++i) {
    TW_ASSIGN_OR_RETURN(base::UniqueFd next, OpenDirAt(dir.get(), (*elements)[i]));
    dir = std::move(next);
  }
  // Evicting after the walk matters: the last entry may be the ancestor `start` came from, and a
  // failed open leaves the cache unchanged. Capacity is at least 1, so the list is not empty here.
  if (entries_.size() >= capacity_) {
    // The key is read from the list node, so the index entry goes before the node.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(rel, std::make_shared<const base::UniqueFd>(std::move(dir)));
  index_[rel] = entries_.begin();
  return entries_.front().second->get();
}

base::Result<std::shared_ptr<const base::UniqueFd>> FolderCache::Hold(std::string_view rel) {
  // Get leaves the folder it answers first in the list.
  TW_RETURN_IF_ERROR(Get(rel));
  return entries_.front().second;
}

void FolderCache::Forget(std::string_view rel_in) {
  const std::string rel = Normal(rel_in);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The added slash keeps "ab" when "a" is forgotten.
    if (rel == "." || it->first == rel || it->first.starts_with(rel + "/")) {
      index_.erase(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace filetransfer
