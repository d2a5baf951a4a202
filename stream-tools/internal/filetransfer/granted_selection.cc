/*
 * Turns paths of a readonlyfs backend into an offer and later streams its items as tar payloads.
 * NewGrantedSelection walks each path with Visit, which records a manifest and the backend's entry
 * for every file and folder without reading contents. WritePayload then follows that manifest and
 * reads each file under the version noted during the walk. Limits on entries and bytes hold across
 * all items of one offer, and the first failure ends the whole call.
 */
#include "stream-tools/internal/filetransfer/granted_selection.h"

#include <algorithm>

#include "stream-tools/internal/fileservice/write_root.h"
#include "stream-tools/internal/filetransfer/payload_writer.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/readonlyfs/errors.h"

namespace filetransfer {
namespace {

const base::Error& ErrGrantedFileChanged = base::Sentinel("file changed while it was being sent");

// "." and the empty string stand for the share's root and add no prefix: "." and "a" give "a",
// "docs" and "a" give "docs/a".
std::string JoinSharePath(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b;
  return a + "/" + b;
}

Time TimeOf(const readonlyfs::Entry& entry) {
  if (!entry.modified) return Time{};
  return Time::Utc(entry.modified->seconds, entry.modified->nanoseconds);
}

// Accepts a single path component. Names are joined with "/" afterwards, so a separator or ".."
// inside one would point to another place.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Walks one item. `entries` is a reference to a counter shared by all items of the offer, while
// `total` counts the bytes of this one.
struct Visit {
  const base::Context& ctx;
  readonlyfs::Backend& backend;
  GrantedSelectionSource::Item& item;
  size_t& entries;
  int64_t total = 0;

  // Goes depth first and records a folder before its children, so the manifest starts with "." and
  // a tar made from it names each folder before its contents. `share_path` is what the backend is
  // asked for, `manifest_path` the same place relative to the item.
  base::Status Run(const std::string& share_path, const std::string& manifest_path) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // "." and "a" both have depth 1, "a/b" has 2.
    const size_t depth =
        manifest_path == "." ? 1 : std::count(manifest_path.begin(), manifest_path.end(), '/') + 1;
    if (++entries > kMaxGrantedEntries || depth > kMaxGrantedDepth) {
      return base::Fail(ErrGrantedEntries);
    }
    TW_ASSIGN_OR_RETURN(readonlyfs::Entry entry, backend.Stat(ctx, share_path));
    if (entry.link || !entry.unsupported.empty() || entry.version.empty() || entry.size < 0) {
      return base::Fail(readonlyfs::ErrLinkOrDevice);
    }
    // A listing that names the same child twice ends here instead of putting two entries with one
    // path into the manifest.
    if (item.entries.contains(manifest_path)) return base::Fail(readonlyfs::ErrInvalidPath);
    item.entries[manifest_path] = entry;
    const int64_t size = entry.directory ? 0 : entry.size;
    item.manifest.push_back(ManifestEntry{
        .path = manifest_path,
        .directory = entry.directory,
        .size = size,
        .metadata = Metadata{.modified = TimeOf(entry), .mode = entry.directory ? 0755u : 0644u}});
    total += size;
    if (total < 0 || total > kMaxOfferBytes) return base::Fail(ErrGrantedTooLarge);
    if (!entry.directory) return base::Ok();

    // Empty for the first page; afterwards each page must carry the version of the one before, so
    // that pages of different states are not mixed.
    std::string version;
    int64_t offset = 0;
    for (;;) {
      TW_ASSIGN_OR_RETURN(readonlyfs::Page page,
                          backend.List(ctx, share_path, version, offset, 100));
      if (page.version.empty() || (!version.empty() && page.version != version)) {
        return base::Fail(readonlyfs::ErrChanged);
      }
      version = page.version;
      for (const readonlyfs::Entry& child : page.entries) {
        if (!ValidName(child.name)) return base::Fail(readonlyfs::ErrInvalidPath);
        TW_RETURN_IF_ERROR(
            Run(JoinSharePath(share_path, child.name),
                manifest_path == "." ? child.name : manifest_path + "/" + child.name));
      }
      if (page.next == -1) break;
      // The offset has to grow, or the loop might never end: at offset 100, a `next` of 100 is
      // refused.
      if (page.next <= offset || page.next > static_cast<int64_t>(kMaxGrantedEntries)) {
        return base::Fail(readonlyfs::ErrInvalidPath);
      }
      offset = page.next;
    }
    // Asks again once all children are done, so a change to the folder during the walk is noticed.
    TW_ASSIGN_OR_RETURN(readonlyfs::Entry again, backend.Stat(ctx, share_path));
    if (again.version != entry.version) return base::Fail(readonlyfs::ErrChanged);
    return base::Ok();
  }
};

}  // namespace

base::Result<std::shared_ptr<GrantedSelectionSource>> NewGrantedSelection(
    const base::Context& ctx, std::shared_ptr<readonlyfs::Backend> backend,
    const std::vector<std::string>& paths,
    const std::function<base::Result<std::string>()>& new_id_in) {
  const std::function<base::Result<std::string>()> new_id =
      new_id_in ? new_id_in : [] { return fileservice::NewID(); };
  if (!backend || paths.empty() || paths.size() > kMaxGrantedPaths) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  auto top = std::make_shared<GrantedSelectionSource>();
  top->backend_ = backend;
  TW_ASSIGN_OR_RETURN(top->offer_.id, new_id());
  top->offer_.name = "Auswahl";
  std::vector<std::string> taken;
  size_t entries = 0;
  for (const std::string& path : paths) {
    if (!fileservice::ValidSharePath(path)) return base::Fail(readonlyfs::ErrInvalidPath);
    if (std::find(taken.begin(), taken.end(), path) != taken.end()) continue;
    // "docs/a" is dropped when "docs" is selected too, but "docs2" stays because the character
    // after the prefix must be "/". The search covers all paths, so their order does not matter.
    const bool below_another = std::any_of(paths.begin(), paths.end(), [&](const std::string& o) {
      return o != path && fileservice::ValidSharePath(o) &&
             (o == "." || (path.size() > o.size() && path.starts_with(o) && path[o.size()] == '/'));
    });
    if (below_another) continue;
    taken.push_back(path);
    GrantedSelectionSource::Item item;
    item.relative = path;
    TW_ASSIGN_OR_RETURN(item.offer.id, new_id());
    Visit visit{ctx, *backend, item, entries};
    TW_RETURN_IF_ERROR(visit.Run(path, "."));
    // Refers into `item`, so it must not be used after the move at the end of the loop.
    const readonlyfs::Entry& own = item.entries.at(".");
    item.offer.name = path == "." ? "Freigabe" : path.substr(path.rfind('/') + 1);
    TW_ASSIGN_OR_RETURN(item.offer.manifest_sha256, manifestFingerprint(item.manifest));
    item.offer.directory = own.directory;
    item.offer.modified = TimeOf(own);
    item.offer.mode = item.manifest.front().metadata.mode;
    item.offer.filtered_fetch = true;
    item.offer.size = visit.total;
    top->offer_.size += item.offer.size;
    if (top->offer_.size < 0 || top->offer_.size > kMaxOfferBytes) {
      return base::Fail(ErrGrantedTooLarge);
    }
    // The offer is copied before `item` is moved from.
    top->offer_.items.push_back(item.offer);
    top->items_.push_back(std::move(item));
  }
  return top;
}

base::Result<ManifestPage> GrantedSelectionSource::Manifest(const std::string& id, int64_t offset,
                                                            int64_t limit) const {
  return OfferItemManifest(items_, id, offset, limit);
}

// Returns the number of tar entries written, folders included, not the bytes. A skipped path is
// left out, except that "." is kept in any case.
base::Result<int64_t> GrantedSelectionSource::WritePayload(const base::Context& ctx,
                                                           const std::string& id,
                                                           const std::vector<std::string>& skip,
                                                           const PayloadSink& sink) const {
  const Item* item = FindOfferItem(items_, id);
  if (item == nullptr) return base::Fail(ErrUnknownOffer);
  SinkWriter out(sink);
  TarWriter tar(out);
  int64_t written = 0;
  for (const ManifestEntry& entry : item->manifest) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (entry.path != "." && Skipped(entry.path, skip)) continue;
    // The header announces the recorded size, so exactly that many bytes have to follow.
    TW_RETURN_IF_ERROR(tar.WriteHeader(PayloadHeader(entry)));
    ++written;
    if (entry.directory) continue;
    const std::string share_path =
        entry.path == "." ? item->relative : JoinSharePath(item->relative, entry.path);
    const std::string& version = item->entries.at(entry.path).version;
    int64_t offset = 0;
    // An empty file makes no read. A short read is fine, as the next one continues at the new
    // offset.
    while (offset < entry.size) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const int64_t want = std::min<int64_t>(entry.size - offset, readonlyfs::kMaxReadLength);
      TW_ASSIGN_OR_RETURN(base::Bytes bytes,
                          backend_->Read(ctx, share_path, version, offset, want));
      // No data before the recorded end means that the file is shorter than announced; more than
      // requested would overrun the size in the header.
      if (bytes.empty() || static_cast<int64_t>(bytes.size()) > want) {
        return base::Fail(ErrGrantedFileChanged);
      }
      TW_RETURN_IF_ERROR(tar.Write(bytes));
      offset += static_cast<int64_t>(bytes.size());
    }
  }
  TW_RETURN_IF_ERROR(tar.Close());
  return written;
}

}  // namespace filetransfer
