/*
 * Holds the macOS folder metadata files `.DS_Store` and `._.DS_Store` in memory and lays them over
 * the backend, so that writing them does not touch the share. Lookups try the stored items first
 * and fall through to the backend; listings merge both. `mu_` guards the items, their byte total,
 * the closed flag and a generation number that rises with each change. Backend calls and body
 * reads run without the lock, so `List` and `Put` check the shared state again afterwards. Items
 * expire when other calls look at them, not by a timer.
 */
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/unicode.h"

namespace webdavgateway {
namespace {

using readonlyfs::kMaxPageEntries;

// A name without a slash lies in the share root: ".DS_Store" gives ".", "a/b/.DS_Store" gives
// "a/b".
std::string ParentOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
}

std::string LastOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The slash test keeps siblings apart: "ab/x" starts with "a" but is not below it. The root "."
// covers every name.
bool AtOrBelow(std::string_view name, std::string_view root) {
  return root == "." || name == root ||
         (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/');
}

}  // namespace

// Only the last element counts, and it must match exactly, including case. Paths that `relative`
// refuses and the root itself are not metadata.
bool metadataName(std::string_view name) {
  std::optional<std::string> rel = relative(name);
  if (!rel || *rel == ".") return false;
  std::string last = LastOf(*rel);
  return last == ".DS_Store" || last == "._.DS_Store";
}

// `backend` is kept and called later, so it must outlive the overlay. A null `clock` selects the
// system's wall clock.
MetadataOverlay::MetadataOverlay(readonlyfs::Backend* backend, bool nfd,
                                 continuous::WallClock* clock)
    : backend_(backend), nfd_(nfd), clock_(clock ? *clock : continuous::SystemWallClock()) {}

// Each public method passes its names through here, so with `nfd_` on, both Unicode spellings of a
// folder meet the same item.
std::string MetadataOverlay::Key(std::string_view name) const {
  return nfd_ ? ToNFD(name) : std::string(name);
}

// The lock is released on return, so the overlay may be closed right after. `Put` therefore tests
// `closed_` again before it stores.
base::Status MetadataOverlay::Usable(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(readonlyfs::ErrClosed);
  return base::Ok();
}

// The caller holds `mu_`. The iterator is invalid afterwards, which is why the loops take the next
// one first.
void MetadataOverlay::Drop(std::map<std::string, Item, std::less<>>::iterator it) {
  bytes_ -= it->second.data.size();
  ++generation_;
  items_.erase(it);
}

// The caller holds `mu_`. An item whose expiry equals the current time is already gone.
void MetadataOverlay::Expire() {
  auto now = clock_.Now();
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (!(it->second.expires > now)) Drop(it);
    it = next;
  }
}

// Returns a copy, because the item may be dropped or replaced as soon as the lock is released.
std::optional<MetadataOverlay::Item> MetadataOverlay::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  Expire();
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

base::Status MetadataOverlay::Check(const base::Context& ctx, std::string_view name) {
  TW_RETURN_IF_ERROR(Usable(ctx));
  std::string key = Key(name);
  // The share need not have a file of this name, so the folder that would hold it is checked
  // instead.
  if (Lookup(key)) return backend_->Check(ctx, ParentOf(key));
  return backend_->Check(ctx, key);
}

base::Result<readonlyfs::Entry> MetadataOverlay::Stat(const base::Context& ctx,
                                                      std::string_view name) {
  TW_RETURN_IF_ERROR(Usable(ctx));
  std::string key = Key(name);
  if (std::optional<Item> item = Lookup(key)) {
    TW_RETURN_IF_ERROR(backend_->Check(ctx, ParentOf(key)));
    return item->entry;
  }
  return backend_->Stat(ctx, key);
}

base::Result<base::Bytes> MetadataOverlay::Read(const base::Context& ctx, std::string_view name,
                                                std::string_view version, int64_t offset,
                                                int64_t length) {
  TW_RETURN_IF_ERROR(Usable(ctx));
  std::string key = Key(name);
  std::optional<Item> item = Lookup(key);
  if (!item) return backend_->Read(ctx, key, version, offset, length);
  TW_RETURN_IF_ERROR(backend_->Check(ctx, ParentOf(key)));
  // The version is required here: an empty one never matches, since stored versions always contain
  // a digest.
  if (version != item->entry.version) return base::Fail(readonlyfs::ErrChanged);
  const int64_t size = static_cast<int64_t>(item->data.size());
  // An offset equal to the size is allowed and yields no bytes. These bounds also keep `offset +
  // length` from overflowing below.
  if (offset < 0 || offset > size || length < 1 || length > readonlyfs::kMaxReadLength) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  int64_t end = std::min(size, offset + length);
  return base::Bytes(item->data.begin() + offset, item->data.begin() + end);
}

// Without stored items in the folder, the page comes straight from the backend with the backend's
// own version. Otherwise the whole folder is read for each page, merged, sorted by name and cut,
// and the version is a digest of both sides. A client paging while the first item arrives thus
// holds a version that no longer matches and gets `ErrChanged`.
base::Result<readonlyfs::Page> MetadataOverlay::List(const base::Context& ctx,
                                                     std::string_view name,
                                                     std::string_view version, int64_t offset,
                                                     int64_t limit) {
  std::string dir = Key(name);
  TW_RETURN_IF_ERROR(Usable(ctx));
  if (offset < 0 || limit < 1 || limit > kMaxPageEntries)
    return base::Fail(readonlyfs::ErrInvalidPath);
  uint64_t generation;
  std::map<std::string, readonlyfs::Entry> stored;  // by name, byte order
  {
    std::lock_guard lock(mu_);
    Expire();
    // Remembered together with the copied entries, so that a change during the backend calls can
    // be noticed.
    generation = generation_;
    for (const auto& [key, item] : items_) {
      if (ParentOf(key) == dir) stored[item.entry.name] = item.entry;
    }
  }
  if (stored.empty()) return backend_->List(ctx, dir, version, offset, limit);

  std::map<std::string, readonlyfs::Entry> all;
  std::string share_version;
  int64_t at = 0;
  while (true) {
    TW_ASSIGN_OR_RETURN(readonlyfs::Page page,
                        backend_->List(ctx, dir, share_version, at, kMaxPageEntries));
    // Later requests pass the first page's version, tying the whole walk to one state of the
    // folder.
    if (at == 0) share_version = page.version;
    for (readonlyfs::Entry& e : page.entries) {
      std::string entry_name = e.name;
      all[entry_name] = std::move(e);
      if (static_cast<int64_t>(all.size()) > readonlyfs::kMaxDirectoryNames) {
        return base::Fail(readonlyfs::ErrInvalidPath);
      }
    }
    if (page.next < 0) break;
    // Without growing offsets the loop might not end.
    if (page.next <= at || page.next > readonlyfs::kMaxDirectoryNames) {
      return base::Fail(readonlyfs::ErrInvalidPath);
    }
    at = page.next;
  }
  // A stored item wins over a share file of the same name. New names can raise the count, so the
  // limit is tested once more.
  for (const auto& [entry_name, e] : stored) all[entry_name] = e;
  if (static_cast<int64_t>(all.size()) > readonlyfs::kMaxDirectoryNames) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  {
    std::lock_guard lock(mu_);
    Expire();
    // Metadata was stored, dropped or expired, or the overlay was closed, while the lock was free;
    // `stored` would no longer match the items.
    if (generation_ != generation) return base::Fail(readonlyfs::ErrChanged);
  }
  // The map's fixed order makes equal contents give an equal digest. Zero bytes separate the
  // fields, so that "ab" with "c" does not hash like "a" with "bc".
  primitives::Sha256Hasher h;
  auto feed = [&](std::string_view s) { h.Update(base::AsBytes(s)); };
  feed(share_version);
  for (const auto& [entry_name, e] : stored) {
    // The length is given because a plain "\0" literal would be taken as an empty string.
    feed(std::string_view("\0", 1));
    feed(entry_name);
    feed(std::string_view("\0", 1));
    feed(e.version);
  }
  std::string merged = base::HexEncode(h.Final());
  if (!version.empty() && version != merged) return base::Fail(readonlyfs::ErrChanged);
  const int64_t total = static_cast<int64_t>(all.size());
  if (offset > total) return base::Fail(readonlyfs::ErrInvalidPath);
  readonlyfs::Page page;
  page.version = merged;
  int64_t i = 0;
  for (const auto& [entry_name, e] : all) {
    if (i >= offset && i < offset + limit) page.entries.push_back(e);
    ++i;
  }
  // With 5 entries, offset 2 and limit 2, the entries at 2 and 3 are returned and next is 4; the
  // following page ends at 5 and gives -1.
  int64_t end = std::min(total, offset + limit);
  page.next = end < total ? end : -1;
  return page;
}

// Reads the whole body first and stores it in one step under the lock, so a failed or oversized
// upload leaves an earlier item untouched. A name that is not metadata gives `ErrNormalFile`
// before any of the body is read.
base::Status MetadataOverlay::Put(const base::Context& ctx, std::string_view name,
                                  BodyReader& source) {
  std::string key = Key(name);
  TW_RETURN_IF_ERROR(Usable(ctx));
  if (!metadataName(key)) return base::Fail(ErrNormalFile);
  std::string parent = ParentOf(key);
  TW_RETURN_IF_ERROR(backend_->Check(ctx, parent));
  base::Result<readonlyfs::Entry> dir = backend_->Stat(ctx, parent);
  if (!dir || !dir->directory) return base::Fail(readonlyfs::ErrInvalidPath);
  std::string data;
  std::vector<uint8_t> buf(32768);
  while (true) {
    std::optional<base::Error> failure;
    size_t n = readWriteChunk(source, base::MutableByteSpan(buf.data(), buf.size()), failure);
    // Bytes can arrive together with the end of the body, so they are kept before `failure` is
    // looked at.
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    // Tested after each chunk, so at most one buffer beyond the limit is held in memory.
    if (data.size() > kMaxFileBytes) return base::Fail(ErrMetadataTooLarge);
    if (!failure) continue;
    if (base::Is(*failure, base::ErrEOF)) break;
    // The reader's own cap and the limit above give the caller the same error.
    if (base::Is(*failure, ErrBodyCap)) return base::Fail(ErrMetadataTooLarge);
    return base::Fail(*failure);
  }
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));

  auto now = clock_.Now();
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder after whole seconds: 12.5 s becomes 12 and 500000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  readonlyfs::Timestamp at{secs.count(), nanos.count()};
  const auto digest = primitives::Sha256(base::AsBytes(data));
  Item item;
  item.entry.name = LastOf(key);
  item.entry.size = static_cast<int64_t>(data.size());
  item.entry.modified = at;
  // The time is part of the version, so storing the same bytes again later still counts as a
  // change.
  item.entry.version = base::HexEncode(digest) + readonlyfs::FormatTime(at);
  item.expires = now + kLifetime;
  item.data = std::move(data);

  std::lock_guard lock(mu_);
  Expire();
  if (closed_) return base::Fail(readonlyfs::ErrClosed);
  auto it = items_.find(key);
  // A replacement frees the old bytes and needs no new slot, so it can succeed even when the file
  // count is at its limit. With 1000 bytes held, replacing 300 by 500 gives 1200.
  size_t old = it == items_.end() ? 0 : it->second.data.size();
  if ((it == items_.end() && items_.size() >= kMaxFiles) ||
      bytes_ - old + item.data.size() > kMaxBytes) {
    return base::Fail(ErrOverlayFull);
  }
  // The size must be read before `item` is moved into the map on the next line.
  bytes_ = bytes_ - old + item.data.size();
  items_[key] = std::move(item);
  ++generation_;
  return base::Ok();
}

// Works on the stored items alone and does not ask the backend. Deleting an item that is not there
// succeeds, so a repeated call does no harm.
base::Status MetadataOverlay::Delete(std::string_view name) {
  std::string key = Key(name);
  if (!metadataName(key)) return base::Fail(readonlyfs::ErrInvalidPath);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(readonlyfs::ErrClosed);
  if (auto it = items_.find(key); it != items_.end()) Drop(it);
  return base::Ok();
}

// Drops the metadata of a removed file or folder: "b" takes "b/.DS_Store" and "b/c/.DS_Store" with
// it but leaves "bc/.DS_Store".
void MetadataOverlay::removedTree(std::string_view name) {
  std::string root = Key(name);
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (AtOrBelow(it->first, root)) Drop(it);
    it = next;
  }
}

// Carries metadata along with a moved file or folder and discards what was stored at the
// destination. Content, version and expiry of the moved items stay as they were.
void MetadataOverlay::movedTree(std::string_view from_name, std::string_view to_name) {
  std::string from = Key(from_name), to = Key(to_name);
  std::lock_guard lock(mu_);
  // Moved items wait here until the loop ends; put back at once, they could be visited again and
  // dropped as old destination items.
  std::map<std::string, Item, std::less<>> moved;
  bool changed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (AtOrBelow(it->first, from)) {
      // Moving "a" to "b" turns "a/x/.DS_Store" into the rest "/x/.DS_Store" and then
      // "b/x/.DS_Store".
      std::string rest = it->first.substr(from == "." ? 0 : from.size());
      it->second.entry.name = LastOf(to + rest);
      moved[to + rest] = std::move(it->second);
      items_.erase(it);
      changed = true;
    } else if (AtOrBelow(it->first, to)) {
      // Only discarded items reduce the total; moved ones still take up their bytes.
      bytes_ -= it->second.data.size();
      items_.erase(it);
      changed = true;
    }
    it = next;
  }
  for (auto& [key, item] : moved) items_[key] = std::move(item);
  if (changed) ++generation_;
}

// Final, as nothing resets `closed_`. The new generation makes a listing that is still merging
// metadata fail instead of returning dropped items.
void MetadataOverlay::Close() {
  std::lock_guard lock(mu_);
  items_.clear();
  bytes_ = 0;
  closed_ = true;
  ++generation_;
}

}  // namespace webdavgateway
