#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SHARE_ARGS_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SHARE_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

inline constexpr size_t kMaxReadOnlyArgs = 8192;
inline constexpr size_t kMaxWriteArgs = 65536;
inline constexpr size_t kMaxWriteData = 32768;

using ReadOnlyArgs = fileapi::ReadOnlyArgs;

// The arguments of a write call; `data` travels as standard base64.
struct WriteArgs {
  std::string share;
  std::string path;
  std::string destination;
  std::string version;
  bool create_only = false;
  std::string destination_version;
  int64_t expected = 0;
  std::string transaction;
  std::string stage;
  int64_t offset = 0;
  std::string data;
  std::string digest;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &WriteArgs::share),
      jsonrecord::Member("path", &WriteArgs::path),
      jsonrecord::Member("destination", &WriteArgs::destination),
      jsonrecord::Member("version", &WriteArgs::version),
      jsonrecord::Member("createOnly", &WriteArgs::create_only),
      jsonrecord::Member("destinationVersion", &WriteArgs::destination_version),
      jsonrecord::Member("expected", &WriteArgs::expected),
      jsonrecord::Member("transaction", &WriteArgs::transaction),
      jsonrecord::Member("stage", &WriteArgs::stage),
      jsonrecord::Member("offset", &WriteArgs::offset),
      jsonrecord::Member("data", &WriteArgs::data),
      jsonrecord::Member("digest", &WriteArgs::digest),
  };
};

// The arguments of each write call as the client of a peer's share writes them: the call's own
// members in the order it has always written them, then the share. The peer reads each of them
// as WriteArgs.
struct WriteBeginArgs {
  std::string path;
  int64_t expected = 0;
  bool create_only = false;
  std::string version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &WriteBeginArgs::path),
      jsonrecord::Member("expected", &WriteBeginArgs::expected),
      jsonrecord::Member("createOnly", &WriteBeginArgs::create_only),
      jsonrecord::Member("version", &WriteBeginArgs::version),
      jsonrecord::Member("share", &WriteBeginArgs::share),
  };
};
struct WriteAppendArgs {
  std::string transaction;
  int64_t offset = 0;
  std::string data;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transaction", &WriteAppendArgs::transaction),
      jsonrecord::Member("offset", &WriteAppendArgs::offset),
      jsonrecord::Member("data", &WriteAppendArgs::data),
      jsonrecord::Member("share", &WriteAppendArgs::share),
  };
};
// "writeCommit" with its digest, "writeAbort" without.
struct WriteTransactionArgs {
  std::string transaction;
  std::optional<std::string> digest;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transaction", &WriteTransactionArgs::transaction),
      jsonrecord::Member("digest", &WriteTransactionArgs::digest, jsonrecord::kOmitEmpty),
      jsonrecord::Member("share", &WriteTransactionArgs::share),
  };
};
// "writeMkdir" and "writeStageBegin" with the path alone, "writeRemove" with its version too.
struct WritePathArgs {
  std::string path;
  std::optional<std::string> version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &WritePathArgs::path),
      jsonrecord::Member("version", &WritePathArgs::version, jsonrecord::kOmitEmpty),
      jsonrecord::Member("share", &WritePathArgs::share),
  };
};
struct WriteMoveArgs {
  std::string path;
  std::string destination;
  std::string version;
  bool create_only = false;
  std::string destination_version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &WriteMoveArgs::path),
      jsonrecord::Member("destination", &WriteMoveArgs::destination),
      jsonrecord::Member("version", &WriteMoveArgs::version),
      jsonrecord::Member("createOnly", &WriteMoveArgs::create_only),
      jsonrecord::Member("destinationVersion", &WriteMoveArgs::destination_version),
      jsonrecord::Member("share", &WriteMoveArgs::share),
  };
};
// "writeStagePublish" with its destination and version, "writeStageAbort" without.
struct WriteStageArgs {
  std::string stage;
  std::optional<std::string> destination;
  std::optional<std::string> version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stage", &WriteStageArgs::stage),
      jsonrecord::Member("destination", &WriteStageArgs::destination, jsonrecord::kOmitEmpty),
      jsonrecord::Member("version", &WriteStageArgs::version, jsonrecord::kOmitEmpty),
      jsonrecord::Member("share", &WriteStageArgs::share),
  };
};

struct DecodedWriteArgs {
  WriteArgs args;
  base::Bytes data;
};

// At most 8192 bytes, read leniently; an empty text is the empty record. Anything else is
// "ungültiger oder nicht freigegebener Remote-Pfad".
base::Result<ReadOnlyArgs> DecodeReadOnlyArgs(std::string_view text);
// What DecodeReadOnlyArgs answers for the compact text of `args` (absent: the empty text), read
// from the decoded value itself.
base::Result<ReadOnlyArgs> ReadOnlyArgsFromTree(const Json* args);

// 1 to 65,536 bytes ("Grenze für Schreibvorgänge oder Dateigröße erreicht" otherwise) holding
// exactly one object: member names in any letter case, but no member outside the record, no
// second value, nothing after it, and at most 32,768 data bytes ("Ungültiger oder nicht sicher
// erreichbarer Schreibpfad" otherwise).
base::Result<DecodedWriteArgs> DecodeWriteArgs(std::string_view text);

// The arguments of a granted selection and a granted paste (at most 8192 bytes, lenient).
using fileapi::GrantedPasteArgs;
using fileapi::GrantedSelectArgs;
base::Result<GrantedSelectArgs> DecodeGrantedSelectArgs(std::string_view text);
base::Result<GrantedPasteArgs> DecodeGrantedPasteArgs(std::string_view text);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SHARE_ARGS_H_
