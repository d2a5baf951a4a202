#include "stream-tools/internal/readonlyfs/local.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/version_token.h"

namespace readonlyfs {
namespace {

// A page's JSON stays below this, counting 256 bytes for the page and one per entry besides each
// entry's own JSON.
constexpr int64_t kPageBudget = 49152;
constexpr int64_t kPageOverhead = 256;

// The read failure for the system error of opening or stat-ing one path element.
base::Error AccessError(const base::Error& err) {
  switch (ErrnoOf(err).value_or(0)) {
    case ENOENT:
      return ErrNotFound;
    case EACCES:
    case EPERM:
      return ErrReadDenied;
    case ELOOP:
      return ErrLinkOrDevice;
    default:
      return ErrInvalidPath;
  }
}

// Local file systems that honour a no-access-time mount: reading through them never writes an
// access time.
bool HonoursNoAtime(int64_t type) {
  return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == XFS_SUPER_MAGIC ||
         type == BTRFS_SUPER_MAGIC;
}

base::Status VerifyNoAtime(const Descriptor& fd) {
  struct statvfs vfs;
  struct statfs fs;
  if (fstatvfs(fd.get(), &vfs) != 0 || fstatfs(fd.get(), &fs) != 0) {
    return base::Fail(ErrAccessTimeUnsafe);
  }
  if ((vfs.f_flag & ST_NOATIME) == 0 || !HonoursNoAtime(static_cast<int64_t>(fs.f_type))) {
    return base::Fail(ErrAccessTimeUnsafe);
  }
  return base::Ok();
}

// Opens a fresh descriptor of the root and walks to the directory that holds the last element.
// Element failures are mapped by AccessError; a failure to open the fresh root descriptor too
// when `map_root_failure` is set, and otherwise counts as an invalid path.
base::Result<Descriptor> WalkToParent(const Descriptor& root,
                                      const std::vector<std::string>& elements,
                                      const std::string& label, bool map_root_failure) {
  auto current = OpenDirectoryAt(root.get(), ".", label);
  if (!current) {
    return base::Fail(map_root_failure ? AccessError(current.error()) : ErrInvalidPath);
  }
  if (privatefs::ProtectedFD(current->get())) return base::Fail(ErrReadDenied);
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    auto next = OpenDirectoryAt(current->get(), elements[i], label);
    if (!next) return base::Fail(AccessError(next.error()));
    *current = std::move(*next);
    if (privatefs::ProtectedFD(current->get())) return base::Fail(ErrReadDenied);
  }
  return std::move(*current);
}

std::string LastName(const std::vector<std::string>& elements) {
  return elements.empty() ? "." : elements.back();
}

}  // namespace

base::Result<std::unique_ptr<Local>> OpenLocalWithOptions(std::string_view path, Options options) {
  // The system would open the folder named by the part before a zero byte.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return base::Fail(ErrInvalidPath);
  }
  auto root = OpenRootDirectory(path, "readonly-share");
  if (!root) return base::Fail(AccessError(root.error()));
  if (privatefs::ProtectedFD(root->get())) return base::Fail(ErrReadDenied);
  return std::unique_ptr<Local>(new Local(std::move(*root), options));
}

Local::~Local() { (void)Close(); }

base::Result<Local::Opened> Local::OpenForReading(std::string_view path) const {
  if (!root_.valid()) return base::Fail(ErrClosed);
  auto elements = SplitSharePath(path, PathRules{});
  if (!elements) return base::Fail(ErrInvalidPath);
  TW_ASSIGN_OR_RETURN(Descriptor parent, WalkToParent(root_, *elements, "share-parent", false));
  const std::string last = LastName(*elements);

  auto st = StatAt(parent.get(), last);
  if (!st) return base::Fail(AccessError(st.error()));
  if (!IsRegularOrDirectory(*st)) return base::Fail(ErrLinkOrDevice);
  if (privatefs::Contains(*st)) return base::Fail(ErrReadDenied);

  ReachRacePoint("readonly-open", path);
  // The no-follow, non-blocking open is what makes the check above safe: whatever replaced the
  // entry since, a link is not followed and a FIFO or device does not block; the descriptor's own
  // stat decides below.
  auto fd = OpenAt(parent.get(), last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "share-entry");
  if (!fd) {
    const int code = ErrnoOf(fd.error()).value_or(0);
    if (code == ENOENT) return base::Fail(ErrNotFound);
    if (options_.StrictAtime && code == EPERM) return base::Fail(ErrAccessTimeUnsafe);
    return base::Fail(AccessError(fd.error()));
  }
  auto opened = fd->Stat();
  if (!opened || !IsRegularOrDirectory(*opened)) return base::Fail(ErrLinkOrDevice);
  if (privatefs::Contains(*opened)) return base::Fail(ErrReadDenied);
  if (options_.StrictAtime) TW_RETURN_IF_ERROR(VerifyNoAtime(*fd));
  return Opened{std::move(*fd), *opened};
}

base::Result<struct stat> Local::Metadata(std::string_view path) const {
  if (!root_.valid()) return base::Fail(ErrClosed);
  auto elements = SplitSharePath(path, PathRules{});
  if (!elements) return base::Fail(ErrInvalidPath);
  TW_ASSIGN_OR_RETURN(Descriptor parent, WalkToParent(root_, *elements, "metadata-parent", true));
  auto st = StatAt(parent.get(), LastName(*elements));
  if (!st) return base::Fail(AccessError(st.error()));
  if (privatefs::Contains(*st)) return base::Fail(ErrReadDenied);
  return *st;
}

base::Status Local::Check(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(Opened opened, OpenForReading(path));
  return opened.fd.Close();
}

base::Result<Entry> Local::Stat(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(struct stat st, Metadata(path));
  const size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return MakeEntry(std::move(name), st);
}

base::Result<Page> Local::List(const base::Context& ctx, std::string_view path,
                               std::string_view version, int64_t offset, int64_t limit) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (offset < 0 || limit < 1 || limit > kMaxPageEntries) return base::Fail(ErrInvalidPath);
  TW_ASSIGN_OR_RETURN(Opened dir, OpenForReading(path));
  if (!S_ISDIR(dir.st.st_mode)) return base::Fail(ErrInvalidPath);
  const std::string directory_token = VersionToken(dir.st);

  auto read = ReadNames(dir.fd, kMaxDirectoryNames + 1);
  if (!read) return base::Fail(ErrInvalidPath);
  if (read->size() > static_cast<size_t>(kMaxDirectoryNames)) {
    return base::Fail(TooManyEntriesError());
  }
  ReachRacePoint("readonly-list", path);
  std::vector<std::string> names;
  names.reserve(read->size());
  for (std::string& name : *read) {
    auto st = StatAt(dir.fd.get(), name);
    if (!st) return base::Fail(ErrChanged);
    if (privatefs::Contains(*st)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  Page page;
  page.version = DirectoryVersion(directory_token, names);
  if (!version.empty() && version != page.version) return base::Fail(ErrChanged);
  const int64_t count = static_cast<int64_t>(names.size());
  if (offset > count) return base::Fail(ErrInvalidPath);

  const int64_t end = std::min(offset + limit, count);
  int64_t budget = kPageOverhead;
  bool stopped = false;
  for (int64_t i = offset; i < end; ++i) {
    TW_RETURN_IF_ERROR(CheckContext(ctx));
    auto st = StatAt(dir.fd.get(), names[static_cast<size_t>(i)]);
    if (!st) return base::Fail(ErrChanged);
    Entry entry = MakeEntry(names[static_cast<size_t>(i)], *st);
    const int64_t length = static_cast<int64_t>(EntryJson(entry).size());
    if (budget + length > kPageBudget) {
      page.next = i;
      stopped = true;
      break;
    }
    page.entries.push_back(std::move(entry));
    budget += length + 1;
  }
  if (!stopped) page.next = end < count ? end : -1;

  auto again = dir.fd.Stat();
  if (!again || VersionToken(*again) != directory_token) return base::Fail(ErrChanged);
  return page;
}

base::Result<base::Bytes> Local::Read(const base::Context& ctx, std::string_view path,
                                      std::string_view version, int64_t offset, int64_t length) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (version.empty() || offset < 0 || length < 1 || length > kMaxReadLength) {
    return base::Fail(ErrInvalidPath);
  }
  TW_ASSIGN_OR_RETURN(Opened file, OpenForReading(path));
  if (!S_ISREG(file.st.st_mode)) return base::Fail(ErrInvalidPath);
  const std::string token = VersionToken(file.st);
  if (token != version) return base::Fail(ErrChanged);
  const int64_t size = static_cast<int64_t>(file.st.st_size);
  if (offset > size) return base::Fail(ErrInvalidPath);

  base::Bytes data(static_cast<size_t>(std::min(size - offset, length)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pread(file.fd.get(), data.data() + done, data.size() - done,
                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemFailure("read", file.fd.name(), errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);

  auto again = file.fd.Stat();
  if (!again || VersionToken(*again) != token) return base::Fail(ErrChanged);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  return data;
}

base::Status Local::Close() {
  std::unique_lock lock(mu_);
  return root_.Close();
}

}  // namespace readonlyfs
