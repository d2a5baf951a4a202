#include "stream-tools/internal/filetransfer/wire_packet.h"

#include <limits>
#include <utility>

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "base/primitives/hash.h"

namespace filetransfer {
namespace {

using Tree = jsonrecord::Tree;

const Tree* Find(const Tree& object, std::string_view name) {
  const Tree* found = jsonrecord::FindFolded(object, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

// Lenient member readers: absent or null leaves the field; a wrong type fails the record.
bool ReadString(const Tree& object, std::string_view name, std::string& out) {
  const Tree* v = Find(object, name);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool ReadBool(const Tree& object, std::string_view name, bool& out) {
  const Tree* v = Find(object, name);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
template <typename T>
bool ReadInt(const Tree& object, std::string_view name, T& out) {
  const Tree* v = Find(object, name);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v->is_number_integer()) {
    const int64_t s = v->get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}
bool ReadTime(const Tree& object, std::string_view name, Time& out) {
  std::string text;
  if (!ReadString(object, name, text)) return false;
  if (Find(object, name) == nullptr) return true;
  std::optional<Time> parsed = ParseTime(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

Tree OfferTree(const ClipboardOffer& offer) {
  Tree t = Tree::object();
  t["id"] = offer.id;
  t["name"] = offer.name;
  t["size"] = offer.size;
  t["modified"] = FormatTime(offer.modified);
  t["accessed"] = FormatTime(offer.accessed);
  if (offer.mode != 0) t["mode"] = offer.mode;
  if (offer.directory) t["directory"] = true;
  if (!offer.manifest_sha256.empty()) t["manifestSha256"] = offer.manifest_sha256;
  if (offer.filtered_fetch) t["filteredFetch"] = true;
  if (!offer.items.empty()) {
    Tree items = Tree::array();
    for (const ClipboardOffer& item : offer.items) items.push_back(OfferTree(item));
    t["items"] = std::move(items);
  }
  return t;
}

bool ReadOffer(const Tree& t, ClipboardOffer& out, int depth) {
  if (!t.is_object() || depth > 2) return false;
  if (!ReadString(t, "id", out.id) || !ReadString(t, "name", out.name) ||
      !ReadInt(t, "size", out.size) || !ReadTime(t, "modified", out.modified) ||
      !ReadTime(t, "accessed", out.accessed) || !ReadInt(t, "mode", out.mode) ||
      !ReadBool(t, "directory", out.directory) ||
      !ReadString(t, "manifestSha256", out.manifest_sha256) ||
      !ReadBool(t, "filteredFetch", out.filtered_fetch)) {
    return false;
  }
  if (const Tree* items = Find(t, "items")) {
    // An item's own items are read (and refused by validClipboardOffer), not nested further.
    if (!items->is_array() || items->size() > kMaxOfferItems + 1) return false;
    for (const Tree& item : *items) {
      ClipboardOffer child;
      if (!item.is_null() && !ReadOffer(item, child, depth + 1)) return false;
      out.items.push_back(std::move(child));
    }
  }
  return true;
}

Tree EntryTree(const ManifestEntry& entry) {
  Tree t = Tree::object();
  t["path"] = entry.path;
  t["directory"] = entry.directory;
  t["size"] = entry.size;
  t["metadata"] = Tree::parse(MetadataJson(entry.metadata));
  return t;
}

bool ReadEntry(const Tree& t, ManifestEntry& out) {
  if (!t.is_object()) return false;
  if (!ReadString(t, "path", out.path) || !ReadBool(t, "directory", out.directory) ||
      !ReadInt(t, "size", out.size)) {
    return false;
  }
  if (const Tree* metadata = Find(t, "metadata")) {
    if (!metadata->is_object()) return false;
    if (!DecodeMetadataJson(jsonrecord::Encode(*metadata), out.metadata)) return false;
  }
  return true;
}

Tree ResultTree(const StreamResult& result) {
  Tree t = Tree::object();
  t["Bytes"] = result.bytes;
  Tree digest = Tree::array();
  for (uint8_t b : result.sha256) digest.push_back(b);
  t["SHA256"] = std::move(digest);
  t["Entries"] = result.entries;
  return t;
}

bool ReadResult(const Tree& t, StreamResult& out) {
  if (!t.is_object() || !ReadInt(t, "Bytes", out.bytes) || !ReadInt(t, "Entries", out.entries)) {
    return false;
  }
  if (const Tree* digest = Find(t, "SHA256")) {
    if (!digest->is_array() || digest->size() != out.sha256.size()) return false;
    for (size_t i = 0; i < out.sha256.size(); ++i) {
      const Tree& b = (*digest)[i];
      if (!b.is_number_integer()) return false;
      const int64_t v = b.get<int64_t>();
      if (v < 0 || v > 255) return false;
      out.sha256[i] = static_cast<uint8_t>(v);
    }
  }
  return true;
}

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool ValidOfferEntry(const ClipboardOffer& offer) {
  if (offer.id.size() != 32 || !IsHex(offer.id)) return false;
  if (offer.size < 0 || offer.size > kMaxOfferBytes) return false;
  if (offer.name.empty() || offer.name == "." || offer.name == "..") return false;
  if (offer.name.find('/') != std::string::npos || offer.name.find('\0') != std::string::npos) {
    return false;
  }
  if (!offer.manifest_sha256.empty() &&
      (offer.manifest_sha256.size() != 64 || !IsHex(offer.manifest_sha256))) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<const ClipboardOffer*> ClipboardOffer::Entries() const {
  std::vector<const ClipboardOffer*> out;
  if (items.empty()) {
    out.push_back(this);
  } else {
    for (const ClipboardOffer& item : items) out.push_back(&item);
  }
  return out;
}

const ClipboardOffer* ClipboardOffer::Entry(std::string_view want) const {
  for (const ClipboardOffer* entry : Entries()) {
    if (entry->id == want) return entry;
  }
  return nullptr;
}

bool ClipboardOffer::SupportsFilteredFetch(std::string_view want) const {
  const ClipboardOffer* entry = Entry(want);
  return entry != nullptr && entry->filtered_fetch;
}

std::string OfferJson(const ClipboardOffer& offer) { return jsonrecord::Encode(OfferTree(offer)); }

std::string ManifestPageJson(const ManifestPage& page) {
  Tree t = Tree::object();
  t["offerId"] = page.offer_id;
  Tree entries = Tree::array();
  for (const ManifestEntry& entry : page.entries) entries.push_back(EntryTree(entry));
  t["entries"] = std::move(entries);
  t["total"] = page.total;
  t["next"] = page.next;
  return jsonrecord::Encode(t);
}

base::Result<ManifestPage> DecodeManifestPage(std::string_view text) {
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(text);
  if (!tree || !tree->is_object()) return base::Fail(ErrBadPacket);
  ManifestPage page;
  if (!ReadString(*tree, "offerId", page.offer_id) || !ReadInt(*tree, "total", page.total) ||
      !ReadInt(*tree, "next", page.next)) {
    return base::Fail(ErrBadPacket);
  }
  if (const Tree* entries = Find(*tree, "entries")) {
    if (!entries->is_array()) return base::Fail(ErrBadPacket);
    for (const Tree& e : *entries) {
      ManifestEntry entry;
      if (!ReadEntry(e, entry)) return base::Fail(ErrBadPacket);
      page.entries.push_back(std::move(entry));
    }
  }
  return page;
}

std::string EncodePacket(const WirePacket& p) {
  Tree t = Tree::object();
  t["kind"] = p.kind;
  t["id"] = p.id;
  if (!p.offer_id.empty()) t["offerID"] = p.offer_id;
  if (p.offer) t["offer"] = OfferTree(*p.offer);
  if (p.offset != 0) t["offset"] = p.offset;
  if (!p.data.empty()) t["data"] = Base64Encode(p.data);
  if (p.result) t["result"] = ResultTree(*p.result);
  if (!p.error.empty()) t["error"] = p.error;
  if (p.enabled) t["enabled"] = true;
  if (p.offer_ack) t["offerAck"] = true;
  if (p.binary_chunks) t["binaryChunks"] = true;
  if (p.binary_rpc_read) t["binaryRPCRead"] = true;
  if (p.request_ids) t["requestIDs"] = true;
  if (!p.method.empty()) t["method"] = p.method;
  if (!p.payload.empty()) {
    // A payload that is no JSON value is sent as null rather than corrupting the packet.
    base::Result<Tree> payload = jsonrecord::ParseFirstValue(p.payload);
    t["payload"] = payload ? std::move(*payload) : Tree(nullptr);
  }
  if (!p.skip_paths.empty()) t["skipPaths"] = p.skip_paths;
  return jsonrecord::Encode(t);
}

base::Result<WirePacket> DecodePacket(std::string_view text) {
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(text);
  if (!tree || !tree->is_object()) return base::Fail(ErrBadPacket);
  const Tree& t = *tree;
  WirePacket p;
  std::string data;
  if (!ReadString(t, "kind", p.kind) || !ReadString(t, "id", p.id) ||
      !ReadString(t, "offerID", p.offer_id) || !ReadInt(t, "offset", p.offset) ||
      !ReadString(t, "data", data) || !ReadString(t, "error", p.error) ||
      !ReadBool(t, "enabled", p.enabled) || !ReadBool(t, "offerAck", p.offer_ack) ||
      !ReadBool(t, "binaryChunks", p.binary_chunks) ||
      !ReadBool(t, "binaryRPCRead", p.binary_rpc_read) ||
      !ReadBool(t, "requestIDs", p.request_ids) || !ReadString(t, "method", p.method)) {
    return base::Fail(ErrBadPacket);
  }
  if (!data.empty()) {
    std::optional<base::Bytes> bytes = Base64Decode(data);
    if (!bytes) return base::Fail(ErrBadPacket);
    p.data = std::move(*bytes);
  }
  if (const Tree* offer = Find(t, "offer")) {
    ClipboardOffer decoded;
    if (!ReadOffer(*offer, decoded, 0)) return base::Fail(ErrBadPacket);
    p.offer = std::move(decoded);
  }
  if (const Tree* result = Find(t, "result")) {
    StreamResult decoded;
    if (!ReadResult(*result, decoded)) return base::Fail(ErrBadPacket);
    p.result = decoded;
  }
  if (const Tree* payload = jsonrecord::FindFolded(t, "payload")) {
    p.payload = jsonrecord::Encode(*payload);
  }
  if (const Tree* skip = Find(t, "skipPaths")) {
    if (!skip->is_array()) return base::Fail(ErrBadPacket);
    for (const Tree& path : *skip) {
      if (!path.is_string()) return base::Fail(ErrBadPacket);
      p.skip_paths.push_back(path.get<std::string>());
    }
  }
  return p;
}

base::Bytes EncodeBinaryChunk(std::string_view id, uint64_t offset, base::ByteSpan data) {
  base::Bytes out;
  out.reserve(2 + id.size() + 8 + data.size());
  out.push_back('C');
  out.push_back(static_cast<uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(offset >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<BinaryChunk> DecodeBinaryChunk(base::ByteSpan message) {
  if (message.size() < 2 || message[0] != 'C') return std::nullopt;
  const size_t id_size = message[1];
  if (message.size() < 2 + id_size + 8) return std::nullopt;
  BinaryChunk chunk;
  chunk.id.assign(reinterpret_cast<const char*>(message.data() + 2), id_size);
  for (size_t i = 0; i < 8; ++i) chunk.offset = (chunk.offset << 8) | message[2 + id_size + i];
  chunk.data = message.subspan(2 + id_size + 8);
  return chunk;
}

bool validClipboardOffer(const ClipboardOffer& offer) {
  if (!ValidOfferEntry(offer) || offer.items.size() > kMaxOfferItems) return false;
  std::vector<std::string_view> ids{offer.id};
  for (const ClipboardOffer& item : offer.items) {
    if (!item.items.empty() || !ValidOfferEntry(item)) return false;
    for (std::string_view seen : ids) {
      if (seen == item.id) return false;
    }
    ids.push_back(item.id);
  }
  return true;
}

base::Result<std::string> manifestFingerprint(const std::vector<ManifestEntry>& entries) {
  Tree list = Tree::array();
  for (const ManifestEntry& entry : entries) list.push_back(EntryTree(entry));
  const std::string text = jsonrecord::Encode(list);
  const auto digest = primitives::Sha256(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base::HexEncode(digest);
}

}  // namespace filetransfer
