#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PACKET_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PACKET_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/time.h"

// The records that travel between two file services over their data channel. Every message is
// one JSON object, written by the record model (members in record order, empty members left out
// where the record says so) and read by its lenient policy with whole lists (names in any letter
// case, unknown members ignored, every list element read, nesting bounded), except payload chunks
// between ends that both announced binary chunks: those go as binary messages (see
// EncodeBinaryChunk).
namespace filetransfer {

// Byte strings travel inside packets as the file service writes them.
using base::Base64Decode;
using base::Base64Encode;
inline std::string Base64Text(const base::Bytes& bytes) { return Base64Encode(bytes); }
inline constexpr jsonrecord::TextForm<base::Bytes> kBase64Form{&Base64Text, &Base64Decode};

inline constexpr int64_t kMaxOfferBytes = int64_t{1} << 40;
inline constexpr size_t kMaxOfferItems = 1000;

// An offer as it travels: a top-level offer whose `items` are the selected items; an item has no
// items of its own.
struct ClipboardOffer {
  std::string id;
  std::string name;
  int64_t size = 0;
  Time modified;
  Time accessed;
  uint32_t mode = 0;
  bool directory = false;
  std::string manifest_sha256;
  bool filtered_fetch = false;
  std::vector<ClipboardOffer> items;

  // An item's own items are read (and refused by validClipboardOffer), not nested further.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &ClipboardOffer::id),
      jsonrecord::Member("name", &ClipboardOffer::name),
      jsonrecord::Member("size", &ClipboardOffer::size),
      jsonrecord::Member("modified", &ClipboardOffer::modified, kTimeForm),
      jsonrecord::Member("accessed", &ClipboardOffer::accessed, kTimeForm),
      jsonrecord::Member("mode", &ClipboardOffer::mode, jsonrecord::kOmitEmpty),
      jsonrecord::Member("directory", &ClipboardOffer::directory, jsonrecord::kOmitEmpty),
      jsonrecord::Member("manifestSha256", &ClipboardOffer::manifest_sha256,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("filteredFetch", &ClipboardOffer::filtered_fetch, jsonrecord::kOmitEmpty),
      jsonrecord::Member("items", &ClipboardOffer::items, jsonrecord::kOmitEmpty,
                         jsonrecord::AtMost{kMaxOfferItems + 1}, jsonrecord::Recursive{2}),
  };

  // Its items, or the offer itself when it has none.
  std::vector<const ClipboardOffer*> Entries() const;
  const ClipboardOffer* Entry(std::string_view id) const;
  bool HasID(std::string_view id) const { return Entry(id) != nullptr; }
  bool SupportsFilteredFetch(std::string_view id) const;

  friend bool operator==(const ClipboardOffer&, const ClipboardOffer&) = default;
};

// One entry of an item's file tree; "." is the item itself.
struct ManifestEntry {
  std::string path;
  bool directory = false;
  int64_t size = 0;
  Metadata metadata;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &ManifestEntry::path),
      jsonrecord::Member("directory", &ManifestEntry::directory),
      jsonrecord::Member("size", &ManifestEntry::size),
      jsonrecord::Member("metadata", &ManifestEntry::metadata),
  };

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct ManifestPage {
  std::string offer_id;
  std::vector<ManifestEntry> entries;
  int64_t total = 0;
  int64_t next = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("offerId", &ManifestPage::offer_id),
      jsonrecord::Member("entries", &ManifestPage::entries),
      jsonrecord::Member("total", &ManifestPage::total),
      jsonrecord::Member("next", &ManifestPage::next),
  };

  friend bool operator==(const ManifestPage&, const ManifestPage&) = default;
};

// The totals of a completed payload stream.
struct StreamResult {
  uint64_t bytes = 0;
  std::array<uint8_t, 32> sha256{};
  int64_t entries = 0;

  // The names of the platform this format came from, capitalised.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("Bytes", &StreamResult::bytes),
      jsonrecord::Member("SHA256", &StreamResult::sha256),
      jsonrecord::Member("Entries", &StreamResult::entries),
  };

  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

// Packet kinds. The first group is the sending half's; the second carries calls; the third is
// what the receiving half answers with:
//   "hello"     `enabled` and the capabilities of the sending end; sent when the wire starts and
//               whenever sharing is switched on or off.
//   "offer-ack" `id` = the acknowledged offer's ID.
//   "chunk"     `id` = the request's ID, `offset`, `data`: payload bytes of a served stream.
//   "end"       `id` = the request's ID and either `result` or `error`: the stream's last packet.
namespace kind {
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kRpc = "rpc";
inline constexpr std::string_view kRpcResult = "rpc-result";
inline constexpr std::string_view kRpcResultBinary = "rpc-result-binary";
inline constexpr std::string_view kRpcEvent = "rpc-event";
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kOfferAck = "offer-ack";
inline constexpr std::string_view kChunk = "chunk";
inline constexpr std::string_view kEnd = "end";
}  // namespace kind

// The one packet record; members are written in this order.
struct WirePacket {
  std::string kind;
  std::string id;
  std::string offer_id;
  std::optional<ClipboardOffer> offer;
  uint64_t offset = 0;
  base::Bytes data;
  std::optional<StreamResult> result;
  std::string error;
  bool enabled = false;
  bool offer_ack = false;
  bool binary_chunks = false;
  bool binary_rpc_read = false;
  bool request_ids = false;
  std::string method;
  // Embedded JSON text, sent as it is; what is not one JSON value is sent as null.
  jsonrecord::Verbatim payload;
  std::vector<std::string> skip_paths;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("kind", &WirePacket::kind),
      jsonrecord::Member("id", &WirePacket::id),
      jsonrecord::Member("offerID", &WirePacket::offer_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("offer", &WirePacket::offer, jsonrecord::kOmitEmpty),
      jsonrecord::Member("offset", &WirePacket::offset, jsonrecord::kOmitEmpty),
      jsonrecord::Member("data", &WirePacket::data, jsonrecord::kOmitEmpty, kBase64Form),
      jsonrecord::Member("result", &WirePacket::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &WirePacket::error, jsonrecord::kOmitEmpty),
      jsonrecord::Member("enabled", &WirePacket::enabled, jsonrecord::kOmitEmpty),
      jsonrecord::Member("offerAck", &WirePacket::offer_ack, jsonrecord::kOmitEmpty),
      jsonrecord::Member("binaryChunks", &WirePacket::binary_chunks, jsonrecord::kOmitEmpty),
      jsonrecord::Member("binaryRPCRead", &WirePacket::binary_rpc_read, jsonrecord::kOmitEmpty),
      jsonrecord::Member("requestIDs", &WirePacket::request_ids, jsonrecord::kOmitEmpty),
      jsonrecord::Member("method", &WirePacket::method, jsonrecord::kOmitEmpty),
      jsonrecord::Member("payload", &WirePacket::payload, jsonrecord::kOmitEmpty),
      jsonrecord::Member("skipPaths", &WirePacket::skip_paths, jsonrecord::kOmitEmpty),
  };
};

std::string EncodePacket(const WirePacket& packet);
inline const base::Error& ErrBadPacket = base::Sentinel("malformed file transfer packet");
base::Result<WirePacket> DecodePacket(std::string_view text);

std::string OfferJson(const ClipboardOffer& offer);
std::string ManifestPageJson(const ManifestPage& page);
base::Result<ManifestPage> DecodeManifestPage(std::string_view text);

// A binary chunk: one byte 'C', the request ID's length (one byte) and text, the offset as eight
// bytes big-endian, then the payload bytes.
base::Bytes EncodeBinaryChunk(std::string_view id, uint64_t offset, base::ByteSpan data);
struct BinaryChunk {
  std::string id;
  uint64_t offset = 0;
  base::ByteSpan data;
};
std::optional<BinaryChunk> DecodeBinaryChunk(base::ByteSpan message);

// Whether a received offer is usable at all.
bool validClipboardOffer(const ClipboardOffer& offer);
// SHA-256 (64 lower-case hexadecimal digits) of the compact JSON text of the entry list; both
// ends compute it, so the text must be byte for byte alike.
base::Result<std::string> manifestFingerprint(const std::vector<ManifestEntry>& entries);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PACKET_H_
