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
