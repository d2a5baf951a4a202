#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_SHARE_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_SHARE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

// The records of the share calls: one computer's folders published to its peer and read through
// the read-only methods.
namespace fileapi {

// One folder of this computer published to the peer: what grants answer and owners list.
struct Share {
  std::string id;
  std::string name;
  bool writable = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Share::id),
      jsonrecord::Member("name", &Share::name),
      jsonrecord::Member("writable", &Share::writable, jsonrecord::kOmitEmpty),
  };
};

// The arguments of a grant of one folder; a write grant needs the user's confirmation.
struct GrantPathArgs {
  std::string path;
  bool confirmed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &GrantPathArgs::path),
      jsonrecord::Member("confirmed", &GrantPathArgs::confirmed, jsonrecord::kOmitEmpty),
  };
};

// The arguments of a grant of whole drives.
struct GrantDrivesArgs {
  std::vector<std::string> drives;
  bool confirmed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("drives", &GrantDrivesArgs::drives),
      jsonrecord::Member("confirmed", &GrantDrivesArgs::confirmed, jsonrecord::kOmitEmpty),
  };
};

// The arguments of a revoke of one share, or of its writes.
struct RevokeArgs {
  std::string share;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("share", &RevokeArgs::share)};
};

// The result of a revoke.
struct RevokedResult {
  bool revoked = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("revoked", &RevokedResult::revoked)};
};

// What the owner of this computer's shares sees: the shares, the drives it may share whole and
// what it may grant.
struct OwnerInfo {
  std::vector<Share> shares;
  bool write_supported = true;
  bool drive_write_supported = false;
  std::vector<std::string> drives;
  bool drive_selection_supported = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("shares", &OwnerInfo::shares),
      jsonrecord::Member("writeSupported", &OwnerInfo::write_supported),
      jsonrecord::Member("driveWriteSupported", &OwnerInfo::drive_write_supported),
      jsonrecord::Member("drives", &OwnerInfo::drives),
      jsonrecord::Member("driveSelectionSupported", &OwnerInfo::drive_selection_supported),
  };
};

// The arguments of a read-only call; missing members stay empty or zero.
struct ReadOnlyArgs {
  std::string share;
  std::string path;
  std::string version;
  int64_t offset = 0;
  int64_t limit = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &ReadOnlyArgs::share),
      jsonrecord::Member("path", &ReadOnlyArgs::path),
      jsonrecord::Member("version", &ReadOnlyArgs::version),
      jsonrecord::Member("offset", &ReadOnlyArgs::offset),
      jsonrecord::Member("limit", &ReadOnlyArgs::limit),
  };
};

// What a peer learns about one entry of a share, whether or not it may be opened: `unsupported`
// says why it cannot; the time is RFC 3339 text, the zero time where none is known.
struct ShareEntry {
  std::string name;
  bool directory = false;
  bool link = false;
  std::string unsupported;
  int64_t size = 0;
  std::string modified;
  std::string version;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &ShareEntry::name),
      jsonrecord::Member("directory", &ShareEntry::directory),
      jsonrecord::Member("link", &ShareEntry::link, jsonrecord::kOmitEmpty),
      jsonrecord::Member("unsupported", &ShareEntry::unsupported, jsonrecord::kOmitEmpty),
      jsonrecord::Member("size", &ShareEntry::size),
      jsonrecord::Member("modified", &ShareEntry::modified),
      jsonrecord::Member("version", &ShareEntry::version),
  };
};

// One page of a share's directory listing: the directory version it belongs to and the offset of
// the next page, -1 when it ends the listing.
struct SharePage {
  std::vector<ShareEntry> entries;
  std::string version;
  int64_t next = -1;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("entries", &SharePage::entries),
      jsonrecord::Member("version", &SharePage::version),
      jsonrecord::Member("next", &SharePage::next),
  };
};

// The result of "readOnlyCheck": whether the path may be read without changing its access time.
struct CheckResult {
  bool safe = false;

  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("safe", &CheckResult::safe)};
};

// The result of a write call that only succeeds or fails.
struct WriteDone {
  bool ok = false;

  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("ok", &WriteDone::ok)};
};

// The result of "writeBegin": the transaction the following appends name.
struct WriteBegun {
  std::string transaction;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transaction", &WriteBegun::transaction)};
};

// The result of "writeStageBegin": the stage and the folder it fills.
struct StageBegun {
  std::string stage;
  std::string path;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stage", &StageBegun::stage),
      jsonrecord::Member("path", &StageBegun::path),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_SHARE_H_
