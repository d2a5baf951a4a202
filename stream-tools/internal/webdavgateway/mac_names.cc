/*
 * Translates between the decomposed names shown to the client and the spelling the share uses.
 * Each call first resolves the client path to a share path, then asks the backend; names that
 * depend on normalization are looked up in a snapshot of their parent folder. Snapshots are built
 * without holding the lock, verified against changes during the listing, and then kept in a
 * bounded cache guarded by `mu_`. `Check`, `Stat` and the start of a listing ask for fresh
 * folders, while `Read` and later pages accept cached ones.
 */
#include "stream-tools/internal/webdavgateway/mac_names.h"

#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/unicode.h"

namespace webdavgateway {
namespace {

using readonlyfs::kMaxPageEntries;

// Counted in bytes of the NFD form, not in characters.
constexpr size_t kMaxNfdName = 255;
constexpr int kAttempts = 3;

}  // namespace

// Walks the path one element at a time, because the folder to search for the next element is known
// only once the previous ones have their share spelling. `share` holds the part already
// translated.
base::Result<std::string> MacNames::resolve(const base::Context& ctx, std::string_view name,
                                            bool fresh) {
  if (name == ".") return std::string(".");
  std::optional<std::string> rel = relative(name);
  if (!rel) return base::Fail(ErrPermission);
  if (*rel == ".") return std::string(".");
  std::string share = ".";
  std::string_view rest = *rel;
  while (true) {
    size_t slash = rest.find('/');
    std::string element(rest.substr(0, slash));
    std::string nfd = ToNFD(element);
    // An element whose NFD and NFC forms are equal, such as a plain ASCII name, has only one
    // spelling and passes through without a listing. Whether it exists is then left to the backend
    // call that follows.
    if (nfd != ToNFC(element)) {
      TW_ASSIGN_OR_RETURN(std::shared_ptr<const NameSnapshot> snap, snapshot(ctx, share, fresh));
      auto it = snap->names.find(nfd);
      if (it == snap->names.end()) return base::Fail(readonlyfs::ErrNotFound);
      element = it->second;
    }
    // The leading "." is replaced rather than joined, so the result is "a/b" and not "./a/b".
    share = share == "." ? element : share + "/" + element;
    if (slash == std::string_view::npos) return share;
    rest.remove_prefix(slash + 1);
  }
}

base::Result<std::shared_ptr<const NameSnapshot>> MacNames::snapshot(const base::Context& ctx,
                                                                     std::string_view dir,
                                                                     bool fresh) {
  for (int attempt = 1;; ++attempt) {
    base::Result<std::shared_ptr<const NameSnapshot>> snap = snapshotOnce(ctx, dir, fresh);
    // Only a folder that changed during the listing is worth another try; other errors and the
    // third `ErrChanged` go back to the caller.
    if (snap || !base::Is(snap.error(), readonlyfs::ErrChanged) || attempt >= kAttempts) {
      return snap;
    }
  }
}

// `dir` is a share name, already resolved. The result is all or nothing: one name that is too long
// or collides refuses the whole folder, and nothing is cached.
base::Result<std::shared_ptr<const NameSnapshot>> MacNames::snapshotOnce(const base::Context& ctx,
                                                                         std::string_view dir,
                                                                         bool fresh) {
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  if (!fresh) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(dir); it != cache_.end()) return it->second;
  }
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry self, backend_->Stat(ctx, dir));
  if (!self.directory) return base::Fail(readonlyfs::ErrInvalidPath);
  auto snap = std::make_shared<NameSnapshot>();
  int64_t offset = 0;
  while (true) {
    // The first call passes an empty version; later calls pass the version of the first page, so
    // that all pages describe the same state.
    TW_ASSIGN_OR_RETURN(readonlyfs::Page page,
                        backend_->List(ctx, dir, snap->version, offset, kMaxPageEntries));
    if (offset == 0) {
      snap->version = page.version;
    } else if (page.version != snap->version) {
      return base::Fail(readonlyfs::ErrChanged);
    }
    for (readonlyfs::Entry& e : page.entries) {
      std::string nfd = ToNFD(e.name);
      if (nfd.size() > kMaxNfdName) return base::Fail(ErrMacNameTooLong);
      // Two share names with one NFD form could not be told apart when the client sends that name
      // back.
      if (snap->names.contains(nfd)) return base::Fail(ErrMacNameCollision);
      // The map keeps the share's spelling, so it must be filled before `e.name` is overwritten
      // with the NFD form.
      snap->names.emplace(nfd, e.name);
      e.name = std::move(nfd);
      snap->entries.push_back(std::move(e));
      if (static_cast<int64_t>(snap->entries.size()) > readonlyfs::kMaxDirectoryNames) {
        return base::Fail(readonlyfs::ErrInvalidPath);
      }
    }
    if (page.next < 0) break;
    // The next offset must grow, or a backend that repeats itself would keep this loop running.
    if (page.next <= offset || page.next > readonlyfs::kMaxDirectoryNames) {
      return base::Fail(readonlyfs::ErrInvalidPath);
    }
    offset = page.next;
  }
  // The second Stat catches a change that the page versions alone did not reveal; its version must
  // equal the one taken before the listing.
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry again, backend_->Stat(ctx, dir));
  if (again.version != self.version) return base::Fail(readonlyfs::ErrChanged);
  store(std::string(dir), snap);
  return std::shared_ptr<const NameSnapshot>(snap);
}

void MacNames::store(const std::string& dir, std::shared_ptr<const NameSnapshot> snap) {
  std::lock_guard lock(mu_);
  int64_t old = 0;
  // The snapshot being replaced is subtracted, so it is not counted twice. With 9900 entries
  // cached, replacing 150 by 200 gives 9950 and fits the limit of 10000.
  if (auto it = cache_.find(dir); it != cache_.end()) old = it->second->entries.size();
  int64_t count = static_cast<int64_t>(snap->entries.size());
  if (entries_ - old + count > kMaxCachedEntries || cache_.size() >= kMaxCachedDirectories) {
    // The cache is emptied as a whole rather than by age. Callers still using an old snapshot keep
    // it alive through their shared pointer.
    cache_.clear();
    entries_ = 0;
    old = 0;
  }
  cache_[dir] = std::move(snap);
  entries_ += count - old;
}

base::Status MacNames::Check(const base::Context& ctx, std::string_view name) {
  TW_ASSIGN_OR_RETURN(std::string share, resolve(ctx, name, true));
  return backend_->Check(ctx, share);
}

base::Result<readonlyfs::Entry> MacNames::Stat(const base::Context& ctx, std::string_view name) {
  TW_ASSIGN_OR_RETURN(std::string share, resolve(ctx, name, true));
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry e, backend_->Stat(ctx, share));
  // The backend answers with the share's spelling, so the name is converted to match what a
  // listing shows.
  e.name = ToNFD(e.name);
  return e;
}

base::Result<base::Bytes> MacNames::Read(const base::Context& ctx, std::string_view name,
                                         std::string_view version, int64_t offset, int64_t length) {
  // Cached names spare a new folder listing for every chunk read; the caller's `version` goes on
  // to the backend with the request.
  TW_ASSIGN_OR_RETURN(std::string share, resolve(ctx, name, false));
  return backend_->Read(ctx, share, version, offset, length);
}

base::Result<readonlyfs::Page> MacNames::List(const base::Context& ctx, std::string_view name,
                                              std::string_view version, int64_t offset,
                                              int64_t limit) {
  if (offset < 0 || limit < 1 || limit > kMaxPageEntries)
    return base::Fail(readonlyfs::ErrInvalidPath);
  TW_ASSIGN_OR_RETURN(std::string dir, resolve(ctx, name, true));
  // A later page that names its version may use the cached snapshot. If that one is gone, the
  // folder is listed again, and the comparison below refuses the page when the version has moved
  // on.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const NameSnapshot> snap,
                      snapshot(ctx, dir, offset == 0 || version.empty()));
  if (!version.empty() && version != snap->version) return base::Fail(readonlyfs::ErrChanged);
  int64_t total = static_cast<int64_t>(snap->entries.size());
  if (offset > total) return base::Fail(readonlyfs::ErrInvalidPath);
  readonlyfs::Page page;
  // `offset` is at most `total` here. With 150 entries and a limit of 100, offset 0 gives next
  // 100, and offset 100 ends at 150 and gives -1.
  int64_t end = std::min(total, offset + limit);
  page.entries.assign(snap->entries.begin() + offset, snap->entries.begin() + end);
  page.version = snap->version;
  page.next = end < total ? end : -1;
  return page;
}

}  // namespace webdavgateway
