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
#include "stream-tools/internal/writefs/errors.h"

namespace fileservice {

inline constexpr size_t kMaxReadOnlyArgs = 8192;
inline constexpr size_t kMaxWriteArgs = 65536;
inline constexpr size_t kMaxWriteData = 32768;

using ReadOnlyArgs = fileapi::ReadOnlyArgs;

// The arguments of each write call: the call's own members in the order the client of a peer's
// share has always written them, then the share. The service reads each call's own record, so a
// member that only another call reads never refuses it; `data` travels as standard base64.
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
struct WriteCommitArgs {
  std::string transaction;
  std::string digest;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transaction", &WriteCommitArgs::transaction),
      jsonrecord::Member("digest", &WriteCommitArgs::digest),
      jsonrecord::Member("share", &WriteCommitArgs::share),
  };
};
// "writeAbort".
struct WriteTransactionArgs {
  std::string transaction;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transaction", &WriteTransactionArgs::transaction),
      jsonrecord::Member("share", &WriteTransactionArgs::share),
  };
};
// "writeMkdir" and "writeStageBegin".
struct WritePathArgs {
  std::string path;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &WritePathArgs::path),
      jsonrecord::Member("share", &WritePathArgs::share),
  };
};
struct WriteRemoveArgs {
  std::string path;
  std::string version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &WriteRemoveArgs::path),
      jsonrecord::Member("version", &WriteRemoveArgs::version),
      jsonrecord::Member("share", &WriteRemoveArgs::share),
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
struct WritePublishArgs {
  std::string stage;
  std::string destination;
  std::string version;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stage", &WritePublishArgs::stage),
      jsonrecord::Member("destination", &WritePublishArgs::destination),
      jsonrecord::Member("version", &WritePublishArgs::version),
      jsonrecord::Member("share", &WritePublishArgs::share),
  };
};
// "writeStageAbort".
struct WriteStageArgs {
  std::string stage;
  std::string share;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stage", &WriteStageArgs::stage),
      jsonrecord::Member("share", &WriteStageArgs::share),
  };
};

// At most 8192 bytes, read leniently; an empty text is the empty record. Anything else is
// "ungültiger oder nicht freigegebener Remote-Pfad".
base::Result<ReadOnlyArgs> DecodeReadOnlyArgs(std::string_view text);
// What DecodeReadOnlyArgs answers for the compact text of `args` (absent: the empty text), read
// from the decoded value itself.
base::Result<ReadOnlyArgs> ReadOnlyArgsFromTree(const Json* args);

// 1 to 65,536 bytes ("Grenze für Schreibvorgänge oder Dateigröße erreicht" otherwise) holding
// exactly one object whose member names, in any letter case, are among those of the write calls'
// records: no second value, nothing after it ("Ungültiger oder nicht sicher erreichbarer
// Schreibpfad" otherwise). Each call then reads its own record out of it with ReadWriteArgs.
base::Result<Json> DecodeWriteArgs(std::string_view text);

// The record of one write call out of decoded arguments: names in any letter case, a member of
// the record with the wrong type refused with "Ungültiger oder nicht sicher erreichbarer
// Schreibpfad".
template <jsonrecord::Record T>
base::Result<T> ReadWriteArgs(const Json& args) {
  T out;
  if (!jsonrecord::ReadTree(args, out, jsonrecord::Policy::kLenient)) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  return out;
}

// The bytes of an append's `data`: at most 32,768, "Ungültiger oder nicht sicher erreichbarer
// Schreibpfad" otherwise or when the text is not standard base64.
base::Result<base::Bytes> DecodeWriteData(std::string_view base64);

// The arguments of a granted selection and a granted paste (at most 8192 bytes, lenient).
using fileapi::GrantedPasteArgs;
using fileapi::GrantedSelectArgs;
base::Result<GrantedSelectArgs> DecodeGrantedSelectArgs(std::string_view text);
base::Result<GrantedPasteArgs> DecodeGrantedPasteArgs(std::string_view text);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SHARE_ARGS_H_
