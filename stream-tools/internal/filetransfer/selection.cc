/*
 * Turns absolute paths chosen for sending into an offer with one item per path, and later streams
 * an item as a tar archive. NewSelectionSourceContext cleans the paths, drops repeated and nested
 * ones, checks their ancestors and lets ItemWalk record each tree in a manifest. WritePayload
 * replays that manifest in order, reopening the files through the item's held parent folder
 * instead of listing the tree again. The recorded sizes therefore bind the transfer: a file that
 * has become shorter ends it with an error.
 */
#include "stream-tools/internal/filetransfer/selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/unique_fd.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/payload_writer.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

const base::Error& ErrFileChanged = base::Sentinel("file changed while it was being sent");

base::Error LinkOrSpecial(const std::string& name) {
  return base::Error("Links und Spezialdateien werden noch nicht übertragen: " + name);
}

Time UtcOf(Time time) {
  time.offset = 0;
  return time;
}

// "" and "." count as nothing, so joining "." and "x" gives "x"; RootedDir would refuse "./x".
std::string JoinRelative(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

base::Result<std::vector<std::string>> ListNames(const RootedDir& root, const std::string& rel) {
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, root.OpenDir(rel));
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return base::Fail(readonlyfs::SystemFailure(errno));
  // The stream now owns the descriptor and closedir closes it; without the release it would be
  // closed twice.
  fd.Release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int failure = errno;
  closedir(dir);
  if (failure != 0) return base::Fail(readonlyfs::SystemFailure(failure));
  // Folder order is unspecified, so sorting keeps the manifest order the same for an unchanged
  // tree.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks one item, appending to its manifest and adding up file sizes. It holds references, so the
// context, root and item must outlive it.
struct ItemWalk {
  const base::Context& ctx;
  const RootedDir& root;
  SelectionSource::Item& item;
  size_t max_visits;
  FolderCache folders{root};
  size_t visits = 0;
  int64_t total = 0;

  base::Status Visit(const std::string& rel) {  // rel: path inside the item, "" for the item
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // The item itself counts: a limit of 3 admits a folder with two entries.
    if (++visits > max_visits) return base::Fail(ErrSelectionEntries);
    const std::string in_root = JoinRelative(item.relative, rel);
    // Through the held descriptor of the entry's folder, so that a tree walks each folder's path
    // once, and status and record in one call.
    const auto [parent, leaf] = SplitParent(in_root);
    // This descriptor is borrowed from the cache and may be closed by a later Get, so it is used
    // before descending.
    TW_ASSIGN_OR_RETURN(int dir, folders.Get(parent));
    TW_ASSIGN_OR_RETURN(auto status, metadataAt(dir, leaf));
    const struct stat& info = status.second;
    const bool directory = S_ISDIR(info.st_mode);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name: "a/b"
    // gives "b", "x" gives "x".
    const std::string name = rel.empty() ? item.relative : rel.substr(rel.rfind('/') + 1);
    // One link or special file fails the whole selection; it is not left out silently.
    if (!directory && !S_ISREG(info.st_mode)) return base::Fail(LinkOrSpecial(name));
    // The item's own "." entry was added before the walk. A folder is recorded before its
    // children, so its header also precedes theirs in the archive.
    if (!rel.empty()) {
      item.manifest.push_back(ManifestEntry{.path = rel,
                                            .directory = directory,
                                            .size = directory ? 0 : info.st_size,
                                            .metadata = status.first});
    }
    if (!directory) {
      total += info.st_size;
      if (total < 0 || total > kMaxOfferBytes) return base::Fail(ErrSelectionTooLarge);
      return base::Ok();
    }
    // The listing is complete and its stream closed before the recursion, so deep trees do not
    // pile up open listings.
    TW_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(root, in_root));
    for (const std::string& child : names) TW_RETURN_IF_ERROR(Visit(JoinRelative(rel, child)));
    return base::Ok();
  }
};

}  // namespace

// Works on the text alone, without asking the file system: "/a/./b/../c/" becomes "/a/c", and ""
// becomes ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes only a real name before it. With none left it is dropped at "/" and kept in
      // a relative path, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Requires each folder between an anchor and the selected entry to be a real folder. The anchor is
// the longest of "/", the temporary folder and the home folder that contains the entry. Expects a
// cleaned absolute path; the entry itself is left to the caller.
base::Status rejectSelectedPathSymlinkAncestors(const std::string& clean) {
  const size_t slash = clean.rfind('/');
  const std::string dir = slash == 0 ? "/" : clean.substr(0, slash);
  const char* tmp = std::getenv("TMPDIR");
  const char* home = std::getenv("HOME");
  std::string anchor = "/";
  // An unset or empty TMPDIR counts as /tmp, while an unset HOME becomes "" and is passed over in
  // the loop.
  for (std::string candidate : {std::string(tmp && *tmp ? tmp : "/tmp"),
                                std::string(home && *home ? home : "")}) {
    if (candidate.empty() || candidate.front() != '/') continue;
    candidate = CleanPath(candidate);
    // The slash keeps /tmpfoo from counting as inside /tmp.
    if ((dir == candidate || dir.starts_with(candidate + "/")) &&
        candidate.size() > anchor.size()) {
      anchor = candidate;
    }
  }
  if (dir == anchor) return base::Ok();
  // With anchor /home/u and folder /home/u/docs/x this leaves "docs/x"; the anchor "/" already
  // ends in the slash to be skipped.
  const std::string rel = anchor == "/" ? dir.substr(1) : dir.substr(anchor.size() + 1);
  // The anchor itself may be reached through links, as temporary and home folders often are.
  const int fd = open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
  RootedDir root{base::UniqueFd(fd)};
  std::string prefix;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    // The prefix grows from "docs" to "docs/x". Checking from the top means the error names the
    // first ancestor that is no folder.
    prefix = rel.substr(0, end);
    TW_ASSIGN_OR_RETURN(struct stat info, root.Lstat(prefix));
    if (!S_ISDIR(info.st_mode)) {
      return base::Fail(
          base::Error("linked or non-directory source ancestor is not followed: " + prefix));
    }
    start = end + 1;
  }
  return base::Ok();
}

base::Result<std::shared_ptr<SelectionSource>> NewSelectionSourceContext(
    const base::Context& ctx, const std::vector<std::string>& paths,
    const std::function<base::Result<std::string>()>& new_id_in, size_t max_visits) {
  const std::function<base::Result<std::string>()> new_id =
      new_id_in ? new_id_in : [] { return fileservice::NewID(); };
  if (paths.empty() || paths.size() > kMaxSelectionPaths) return base::Fail(ErrSelectionSize);
  auto top = std::make_shared<SelectionSource>();
  TW_ASSIGN_OR_RETURN(top->offer_.id, new_id());
  top->offer_.name = "Auswahl";
  std::vector<std::string> cleaned;
  for (const std::string& path : paths) {
    if (!path.starts_with("/")) return base::Fail(ErrSelectionRelative);
    // All paths are cleaned before the main loop because the nesting test compares each with the
    // full list, including later ones.
    cleaned.push_back(CleanPath(path));
  }
  std::vector<std::string> taken;
  for (const std::string& clean : cleaned) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // Compared after cleaning, so "/a" and "/a/" are one item, at the place of the first.
    if (std::find(taken.begin(), taken.end(), clean) != taken.end()) continue;
    // With "/a" selected, "/a/b" is already part of its tree and would be sent twice, while "/ab"
    // stays. "/" is special because "//" would match no cleaned path.
    const bool below_another = std::any_of(cleaned.begin(), cleaned.end(), [&](const auto& o) {
      return o != clean && clean.starts_with(o == "/" ? o : o + "/");
    });
    if (below_another) continue;
    taken.push_back(clean);
    TW_RETURN_IF_ERROR(rejectSelectedPathSymlinkAncestors(clean));

    SelectionSource::Item item;
    const size_t slash = clean.rfind('/');
    const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
    item.relative = clean.substr(slash + 1);
    if (item.relative.empty()) return base::Fail(LinkOrSpecial(clean));  // "/" itself
    // O_NOFOLLOW is absent because the parent can be the anchor itself, which may be a link.
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
    item.root = RootedDir{base::UniqueFd(fd)};
    TW_ASSIGN_OR_RETURN(item.info, item.root.Lstat(item.relative));
    if (!S_ISDIR(item.info.st_mode) && !S_ISREG(item.info.st_mode)) {
      return base::Fail(LinkOrSpecial(item.relative));
    }
    TW_ASSIGN_OR_RETURN(item.offer.id, new_id());
    const Metadata own = metadataFor(clean, item.info);
    const bool directory = S_ISDIR(item.info.st_mode);
    // Goes first under the path ".", by which WritePayload recognises the item itself.
    item.manifest.push_back(ManifestEntry{
        .path = ".", .directory = directory, .size = directory ? 0 : item.info.st_size,
        .metadata = own});
    // A new walk per item means max_visits limits each item separately, not the selection.
    ItemWalk walk{ctx, item.root, item, max_visits};
    TW_RETURN_IF_ERROR(walk.Visit(""));
    TW_ASSIGN_OR_RETURN(item.offer.manifest_sha256, manifestFingerprint(item.manifest));
    item.offer.name = item.relative;
    item.offer.size = walk.total;
    item.offer.modified = UtcOf(Time::Utc(item.info.st_mtim.tv_sec, item.info.st_mtim.tv_nsec));
    item.offer.accessed = UtcOf(own.accessed);
    // Keeps the permission bits only: a mode of 04755 is offered as 0755.
    item.offer.mode = static_cast<uint32_t>(item.info.st_mode & 0777);
    item.offer.directory = directory;
    item.offer.filtered_fetch = true;
    top->offer_.size += item.offer.size;
    // The walk limits one item; several that each fit can still exceed the limit together.
    if (top->offer_.size < 0 || top->offer_.size > kMaxOfferBytes) {
      return base::Fail(ErrSelectionTooLarge);
    }
    // The offer is copied before the next line moves the item away.
    top->offer_.items.push_back(item.offer);
    top->items_.push_back(std::move(item));
  }
  if (top->items_.empty()) return base::Fail(ErrSelectionEmpty);
  if (top->items_.size() == 1) {
    top->offer_.name = top->items_[0].offer.name;
  } else {
    top->offer_.name = std::to_string(top->items_.size()) + " Elemente";
  }
  return top;
}

base::Result<ManifestPage> SelectionSource::Manifest(const std::string& id, int64_t offset,
                                                     int64_t limit) const {
  return OfferItemManifest(items_, id, offset, limit);
}

// Returns the number of headers written, folders and the item itself included.
base::Result<int64_t> SelectionSource::WritePayload(const base::Context& ctx,
                                                    const std::string& id,
                                                    const std::vector<std::string>& skip,
                                                    const PayloadSink& sink) const {
  const Item* item = FindOfferItem(items_, id);
  if (item == nullptr) return base::Fail(ErrUnknownOffer);
  SinkWriter out(sink);
  TarWriter tar(out);
  FolderCache folders(item->root);
  int64_t entries = 0;
  std::vector<uint8_t> buffer(256 * 1024);
  for (const ManifestEntry& entry : item->manifest) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // The item's own entry is written whatever `skip` contains.
    if (entry.path != "." && Skipped(entry.path, skip)) continue;
    TW_RETURN_IF_ERROR(tar.WriteHeader(PayloadHeader(entry)));
    ++entries;
    if (entry.directory) continue;
    // Manifest paths start inside the item, but the held root is its parent: "a/b" in item "pics"
    // becomes "pics/a/b".
    const std::string rel = entry.path == "." ? item->relative : item->relative + "/" + entry.path;
    const auto [parent, leaf] = SplitParent(rel);
    TW_ASSIGN_OR_RETURN(int dir, folders.Get(parent));
    // A file replaced by a link since the manifest was made fails here.
    const int opened = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return base::Fail(readonlyfs::SystemFailure(errno));
    base::UniqueFd fd(opened);
    int64_t left = entry.size;
    // Exactly the recorded size is sent, since the header is already out. A file that has grown is
    // cut off there, and an empty one is opened but not read.
    while (left > 0) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const ssize_t n = read(fd.get(), buffer.data(),
                             static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
      if (n < 0) {
        // An interrupted read goes back through the cancellation check before it is tried again.
        if (errno == EINTR) continue;
        return base::Fail(readonlyfs::SystemFailure(errno));
      }
      if (n == 0) return base::Fail(ErrFileChanged);
      TW_RETURN_IF_ERROR(tar.Write(base::ByteSpan(buffer.data(), static_cast<size_t>(n))));
      left -= n;
    }
  }
  // Reached only after the last entry; the error returns above leave the archive unfinished.
  TW_RETURN_IF_ERROR(tar.Close());
  return entries;
}

}  // namespace filetransfer
