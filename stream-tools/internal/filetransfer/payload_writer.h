#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_

// What the offer sources share when they serve an item: its manifest pages and its payload.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/tar_header.h"
#include "stream-tools/internal/filetransfer/wire.h"

namespace filetransfer {

// Hands a payload's bytes to the stream's sink, so a tar writer can write straight onto it.
class SinkWriter final : public base::Writer {
 public:
  explicit SinkWriter(const PayloadSink& sink) : sink_(sink) {}
  base::IoResult Write(base::ByteSpan data) override {
    base::Status sent = sink_(data);
    if (!sent) return {0, sent.error()};
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }

 private:
  const PayloadSink& sink_;
};

// Whether the manifest path `path` is one of `skip` or lies below one.
inline bool Skipped(const std::string& path, const std::vector<std::string>& skip) {
  return std::any_of(skip.begin(), skip.end(), [&](const std::string& s) {
    return path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/');
  });
}

// The item among `items` whose offer is `id`, or null.
template <typename Item>
const Item* FindOfferItem(const std::vector<Item>& items, const std::string& id) {
  for (const Item& item : items) {
    if (item.offer.id == id) return &item;
  }
  return nullptr;
}

// A page of the manifest of the item offered as `id`. A request out of bounds is refused as such
// even for an unknown item.
template <typename Item>
base::Result<ManifestPage> OfferItemManifest(const std::vector<Item>& items, const std::string& id,
                                             int64_t offset, int64_t limit) {
  if (offset < 0 || limit < 1 || limit > static_cast<int64_t>(kManifestPageEntries)) {
    return base::Fail(ErrBadManifestRequest);
  }
  const Item* item = FindOfferItem(items, id);
  if (item == nullptr) return base::Fail(ErrUnknownOffer);
  return BuildManifestPage(id, item->manifest, offset, limit);
}

// The tar header of manifest entry `entry` in its item's payload: "payload" for the item itself,
// "payload/<path>" below it.
inline TarHeader PayloadHeader(const ManifestEntry& entry) {
  TarHeader header;
  header.name = entry.path == "." ? "payload" : "payload/" + entry.path;
  header.type = entry.directory ? TarHeader::kTypeDirectory : TarHeader::kTypeRegular;
  header.size = entry.directory ? 0 : entry.size;
  header.mode = entry.metadata.mode;
  header.modified = entry.metadata.modified;
  encodeMetadata(header, entry.metadata);
  return header;
}

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_
