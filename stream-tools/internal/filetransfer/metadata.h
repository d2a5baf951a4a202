#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_METADATA_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_METADATA_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"
#include "stream-tools/internal/filetransfer/tar_header.h"
#include "stream-tools/internal/filetransfer/time.h"

namespace filetransfer {

// The metadata a transfer carries for every file and folder. Senders and receivers fingerprint
// the records' JSON texts, so the text of a decoded record must be the text that was sent.
struct Metadata {
  Time created;
  Time accessed;
  Time modified;
  uint32_t mode = 0;  // permission bits
  bool hidden = false;
  bool read_only = false;

  // Every time is always written, and a decoded record keeps whatever the text leaves out.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("created", &Metadata::created, kTimeForm),
      jsonrecord::Member("accessed", &Metadata::accessed, kTimeForm),
      jsonrecord::Member("modified", &Metadata::modified, kTimeForm),
      jsonrecord::Member("mode", &Metadata::mode),
      jsonrecord::Member("hidden", &Metadata::hidden, jsonrecord::kOmitEmpty),
      jsonrecord::Member("readOnly", &Metadata::read_only, jsonrecord::kOmitEmpty),
  };

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The PAX record that carries a record in a tar payload, and the ZIP extra field's identifier.
inline constexpr std::string_view kMetadataPaxKey = "TW.metadata";
inline constexpr uint16_t kMetadataZipExtraId = 0x5457;
// A PAX record of this length or more is ignored.
inline constexpr size_t kMaxMetadataRecord = 4095;

// The compact JSON text: created, accessed, modified, mode, then hidden and readOnly when true.
std::string MetadataJson(const Metadata& metadata);
// Decodes a JSON text over `base`: the keys present (in any letter case) replace its values,
// unknown keys are ignored. On failure `base` is untouched.
base::Status DecodeMetadataJson(std::string_view text, Metadata& base);

// The ZIP extra field: identifier and length (little-endian), then the JSON text.
base::Bytes MetadataZipExtra(const Metadata& metadata);

// The record of a local file from its status (taken without following links).
Metadata metadataFor(const std::string& path, const struct stat& info);
// The record and the status of the entry `leaf` of the folder held by `dir`, both taken in one
// call without following a link; the same record as metadataFor.
base::Result<std::pair<Metadata, struct stat>> metadataAt(int dir, const std::string& leaf);
// The platform part: the birth time where the file system keeps one, the access time, and
// the hidden flag (which this platform does not have).
std::tuple<Time, Time, bool> nativeMetadata(const std::string& path, const struct stat& info);

// Carrier in a tar header: the "TW.metadata" record and the access time. The caller sets name,
// type, size, mode and modification time.
void encodeMetadata(TarHeader& header, const Metadata& metadata);
// The record of a header: its times and mode, replaced by what a "TW.metadata" record of 1 to
// 4,095 bytes says; a longer or undecodable record is ignored.
Metadata decodeMetadata(const TarHeader& header);

// Applies a record to the entry at `path` below `root` without following links. Never fails:
// every problem is a warning text.
std::vector<std::string> applyMetadata(const RootedDir& root, const std::string& path,
                                       const Metadata& metadata);
// The same for the entry `leaf` of the folder held by `dir`, through one descriptor of it.
std::vector<std::string> applyMetadataAt(int dir, const std::string& leaf,
                                         const Metadata& metadata);
std::vector<std::string> nativeApplyMetadata(const RootedDir& root, const std::string& path,
                                             const Metadata& metadata);
// Opens the entry read-only, walking from the held folder with O_NOFOLLOW at every step.
base::Result<base::UniqueFd> openMetadataTarget(const RootedDir& root, const std::string& path);
// Sets both times through the descriptor, to whole microseconds.
base::Status setFileTimes(const RootedDir& root, const std::string& path, const Time& accessed,
                          const Time& modified);

// The permission bits a record gives a published entry: read-only records lose every write
// bit, and nothing is granted that the process's umask withholds.
mode_t AppliedMode(const Metadata& metadata, mode_t umask);
// The process's file-creation mask, read without changing it.
mode_t ProcessUmask();

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_METADATA_H_
