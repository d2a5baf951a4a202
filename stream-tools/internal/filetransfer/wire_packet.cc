#include "stream-tools/internal/filetransfer/wire_packet.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "base/primitives/hash.h"

namespace filetransfer {
namespace {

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

std::string OfferJson(const ClipboardOffer& offer) { return jsonrecord::Write(offer); }

std::string ManifestPageJson(const ManifestPage& page) { return jsonrecord::Write(page); }

base::Result<ManifestPage> DecodeManifestPage(std::string_view text) {
  ManifestPage page;
  if (!jsonrecord::Read(text, page, jsonrecord::Policy::kLenientLists)) {
    return base::Fail(ErrBadPacket);
  }
  return page;
}

// Written straight to text, in the conventional form (the HTML-safe escapes of <, > and &), as
// the peers' codec writes packets: a tree built for each packet first had cost a paste of small
// files, which reports every published file to the peer, a tenth of its commit.
std::string EncodePacket(const WirePacket& packet) { return jsonrecord::WriteConventional(packet); }

base::Result<WirePacket> DecodePacket(std::string_view text) {
  WirePacket packet;
  if (!jsonrecord::Read(text, packet, jsonrecord::Policy::kLenientLists)) {
    return base::Fail(ErrBadPacket);
  }
  return packet;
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
  // The entry list as the manifest page carries it, written and hashed an entry at a time. The
  // conventional writer gives the service's text for printable ASCII without <, > and & (and an
  // entry's other members are times, numbers and flags), at a fraction of the cost of a tree for
  // each entry: both ends of a paste of 10,000 files fingerprint them.
  constexpr size_t kHashed = 65536;
  const auto plain = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c <= 0x7e && c != '<' && c != '>' && c != '&';
    });
  };
  primitives::Sha256Hasher hash;
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += plain(entries[i].path) ? jsonrecord::WriteConventional(entries[i])
                                   : jsonrecord::Write(entries[i]);
    if (text.size() >= kHashed) {
      hash.Update(base::AsBytes(text));
      text.clear();
    }
  }
  text += ']';
  hash.Update(base::AsBytes(text));
  return base::HexEncode(hash.Final());
}

}  // namespace filetransfer
