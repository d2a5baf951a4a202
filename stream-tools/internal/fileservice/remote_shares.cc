/*
 * Carries out file operations on a peer's share by sending each as a named call with a JSON record
 * and turning the answer back into local types. Both classes go through an Invoke of their own,
 * which requires a connection, limits the call's time, and maps a failed call's error to the local
 * one with the same message. Answers are then read leniently into records, and the callers check
 * the members they depend on. Writes are staged: Begin yields a transaction id that Append, Commit
 * and Abort pass back, and collection stages work likewise with a stage id.
 */
#include "stream-tools/internal/fileservice/remote_shares.h"

#include <array>
#include <chrono>

#include "base/encoding.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/fileservice/time.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

// The errors that a read call's failure text can be turned back into. An error not listed here
// reaches the caller as the plain remote error, so comparing it with the local constant fails.
const std::array<const base::Error*, 10>& ReadFailures() {
  static const std::array<const base::Error*, 10> failures = {
      &readonlyfs::ErrNotFound,         &readonlyfs::ErrClosed,
      &readonlyfs::ErrChanged,          &readonlyfs::ErrAccessTimeUnsafe,
      &readonlyfs::ErrInvalidPath,      &readonlyfs::ErrReadDenied,
      &readonlyfs::ErrLinkOrDevice,     &readonlyfs::ErrLocked,
      &readonlyfs::ErrDriveUnavailable, &readonlyfs::ErrTimeout};
  return failures;
}

// The counterpart for writes. It also holds ErrNoWriteGrant, which belongs to the file service and
// not to writefs.
const std::array<const base::Error*, 12>& WriteFailures() {
  static const std::array<const base::Error*, 12> failures = {
      &writefs::ErrWriteClosed, &writefs::ErrUnknownWrite, &writefs::ErrLimit,
      &writefs::ErrIncomplete,  &writefs::ErrChecksum,     &writefs::ErrConflict,
      &writefs::ErrUnsupported, &writefs::ErrUnsafePath,   &writefs::ErrNoSpace,
      &writefs::ErrBusy,        &writefs::ErrWriteDenied,  &ErrNoWriteGrant};
  return failures;
}

// Finds the local error behind a peer's message, which travels as text only. The text must be
// kRemotePrefix followed by exactly the message of a listed error; an added detail or a missing
// prefix gives null, and the caller keeps the original error.
template <size_t N>
const base::Error* Known(const base::Error& err, const std::array<const base::Error*, N>& known) {
  const std::string& text = err.Message();
  if (!text.starts_with(kRemotePrefix)) return nullptr;
  const std::string_view rest = std::string_view(text).substr(kRemotePrefix.size());
  for (const base::Error* e : known) {
    if (e->Message() == rest) return e;
  }
  return nullptr;
}

// A peer's answer as the file API's record: names in any letter case, members of newer peers
// ignored and null as absent, but each list element an entry of its own.
template <jsonrecord::Record T>
bool ReadAnswer(const Json& tree, T& out) {
  // The test for an object comes first, so null, a list or a bare value is refused before any
  // member is read.
  return tree.is_object() &&
         static_cast<bool>(jsonrecord::ReadTree(tree, out, jsonrecord::Policy::kLenientLists));
}

// Converts one entry of the answer, taking it by value so that its strings can be moved out.
base::Result<readonlyfs::Entry> EntryFrom(fileapi::ShareEntry read) {
  readonlyfs::Entry entry{.name = std::move(read.name),
                          .directory = read.directory,
                          .link = read.link,
                          .unsupported = std::move(read.unsupported),
                          .size = read.size,
                          .version = std::move(read.version)};
  // An absent time and the zero time both leave `modified` unset, while a text that is no time
  // makes the whole entry malformed.
  if (!read.modified.empty()) {
    std::optional<Time> time = ParseTime(read.modified);
    if (!time) return base::Fail(ErrMalformedJson);
    if (!time->IsZero()) entry.modified = readonlyfs::Timestamp{time->seconds, time->nanoseconds};
  }
  return entry;
}

std::pair<base::Context, base::CancelFunc> Bounded(continuous::Clock& clock,
                                                   const base::Context& ctx) {
  // The caller's context is the parent, so the call ends at whichever comes first, the caller's
  // end or kShareCallTimeout.
  return continuous::WithTimeout(clock, ctx, kShareCallTimeout);
}

}  // namespace

base::Error remoteReadOnlyError(const base::Error& err) {
  // Tested before the message, because a passed deadline is recognised by its kind and need not
  // carry the remote prefix.
  if (base::Is(err, base::ErrDeadlineExceeded)) return readonlyfs::ErrTimeout;
  if (const base::Error* known = Known(err, ReadFailures())) return *known;
  return err;
}

base::Error remoteWritableError(const base::Error& err) {
  std::string_view text = err.Message();
  // The prefix is optional for a partial removal, which is parsed from the text because it carries
  // details of its own. The lookup of the fixed errors below uses the untouched error, where the
  // prefix is required.
  if (text.starts_with(kRemotePrefix)) text.remove_prefix(kRemotePrefix.size());
  if (std::optional<writefs::PartialRemoveError> partial = writefs::ParsePartialRemove(text)) {
    return partial->ToError();
  }
  if (const base::Error* known = Known(err, WriteFailures())) return *known;
  return err;
}

// Reads a single entry, as Stat receives it; the entries of a page take the same conversion
// through EntryFrom.
base::Result<readonlyfs::Entry> EntryFromJson(const Json& tree) {
  fileapi::ShareEntry read;
  if (!ReadAnswer(tree, read)) return base::Fail(ErrMalformedJson);
  return EntryFrom(std::move(read));
}

base::Result<readonlyfs::Page> PageFromJson(const Json& tree) {
  fileapi::SharePage read;
  if (!ReadAnswer(tree, read)) return base::Fail(ErrMalformedJson);
  readonlyfs::Page page{.version = std::move(read.version), .next = read.next};
  for (fileapi::ShareEntry& e : read.entries) {
    // One malformed entry fails the whole page, so a caller never gets a listing with entries
    // silently left out.
    TW_ASSIGN_OR_RETURN(readonlyfs::Entry entry, EntryFrom(std::move(e)));
    page.entries.push_back(std::move(entry));
  }
  return page;
}

base::Result<Json> RemoteReadOnly::Invoke(const base::Context& ctx, const char* method,
                                          std::string_view path, std::string_view version,
                                          int64_t offset, int64_t limit) {
  // Without a connection there is nobody to ask. Past this point Continuous is dereferenced, so it
  // has to be set whenever Wire is.
  if (!Wire) return base::Fail(readonlyfs::ErrClosed);
  // All read calls share this one record; those that need no version, offset or limit pass "" and
  // 0.
  const ReadOnlyArgs args{.share = Share,
                          .path = std::string(path),
                          .version = std::string(version),
                          .offset = offset,
                          .limit = limit};
  auto [bounded, stop] = Bounded(*Continuous, ctx);
  base::Result<std::string> answer = Wire->CallPeer(bounded, method, jsonrecord::Write(args));
  // Releases the bound as soon as the call is over, on success and on failure alike, before the
  // answer is looked at.
  stop();
  if (!answer) return base::Fail(remoteReadOnlyError(answer.error()));
  base::Result<Json> tree = DecodeFirstValue(*answer);
  // A reply that is not JSON fails here with the decoder's error, unlike in
  // RemoteWritable::Invoke, which passes on null.
  if (!tree) return base::Fail(tree.error());
  return std::move(*tree);
}

base::Status RemoteReadOnly::Check(const base::Context& ctx, std::string_view path) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyCheck", path, "", 0, 0));
  fileapi::CheckResult check;
  if (!ReadAnswer(answer, check)) return base::Fail(ErrMalformedJson);
  // The call itself succeeded here; the peer's verdict on the path is turned into an error so that
  // callers have one status to test.
  if (!check.safe) return base::Fail(readonlyfs::ErrAccessTimeUnsafe);
  return base::Ok();
}

base::Result<readonlyfs::Entry> RemoteReadOnly::Stat(const base::Context& ctx,
                                                     std::string_view path) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyStat", path, "", 0, 0));
  return EntryFromJson(answer);
}

base::Result<readonlyfs::Page> RemoteReadOnly::List(const base::Context& ctx, std::string_view path,
                                                    std::string_view version, int64_t offset,
                                                    int64_t limit) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyList", path, version, offset, limit));
  return PageFromJson(answer);
}

base::Result<base::Bytes> RemoteReadOnly::Read(const base::Context& ctx, std::string_view path,
                                               std::string_view version, int64_t offset,
                                               int64_t length) {
  // Refused before anything is sent: a length of 0, a negative one or one above kMaxReadLength
  // never reaches the peer.
  if (length < 1 || length > readonlyfs::kMaxReadLength) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  if (!Wire) return base::Fail(readonlyfs::ErrClosed);
  // The binary way is tried first, since it spares the base64 text inside JSON.
  if (Wire->BinaryReadSupported()) {
    const ReadOnlyArgs args{.share = Share,
                            .path = std::string(path),
                            .version = std::string(version),
                            .offset = offset,
                            .limit = length};
    auto [bounded, stop] = Bounded(*Continuous, ctx);
    base::Result<base::Bytes> bytes = Wire->ReadPeerBinary(bounded, jsonrecord::Write(args));
    stop();
    if (bytes) return bytes;
    // Only ErrNoBinaryRead leads on to the JSON call. Any other failure is final, so a timeout or
    // a changed file is reported and not tried again.
    if (!base::Is(bytes.error(), ErrNoBinaryRead)) {
      return base::Fail(remoteReadOnlyError(bytes.error()));
    }
  }
  // Invoke sets a fresh bound, so a read that falls back can take up to twice kShareCallTimeout.
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyRead", path, version, offset, length));
  // Here the data comes as one JSON string in base64; any other kind of value, or text that does
  // not decode, is malformed.
  if (!answer.is_string()) return base::Fail(ErrMalformedJson);
  std::optional<base::Bytes> bytes = base::Base64Decode(answer.get<std::string>());
  if (!bytes) return base::Fail(ErrMalformedJson);
  return std::move(*bytes);
}

// Common path of all write calls. `args` is taken by value because the share is filled in here;
// the callers leave that member out.
template <jsonrecord::Record Args>
base::Result<Json> RemoteWritable::Invoke(const base::Context& ctx, const char* method, Args args) {
  if (!Wire) return base::Fail(writefs::ErrWriteClosed);
  args.share = Share;
  auto [bounded, stop] = Bounded(*Continuous, ctx);
  base::Result<std::string> answer = Wire->CallPeer(bounded, method, jsonrecord::Write(args));
  stop();
  if (!answer) return base::Fail(remoteWritableError(answer.error()));
  base::Result<Json> tree = DecodeFirstValue(*answer);
  // An undecodable reply becomes null instead of an error. ReadAnswer then refuses it as no
  // object, so each caller reports its own error: ErrUnknownWrite from Begin, ErrWriteClosed from
  // InvokeOk.
  if (!tree) return Json(nullptr);
  return std::move(*tree);
}

// For calls whose answer is only an acknowledgement. A reply that cannot be read and one without a
// true `ok` count the same, so success is reported only when the peer has said so.
template <jsonrecord::Record Args>
base::Status RemoteWritable::InvokeOk(const base::Context& ctx, const char* method, Args args) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, method, std::move(args)));
  fileapi::WriteDone done;
  if (!ReadAnswer(answer, done) || !done.ok) return base::Fail(writefs::ErrWriteClosed);
  return base::Ok();
}

// Opens a transaction. The conditions travel with this first call; Append and Commit name only the
// transaction.
base::Result<std::string> RemoteWritable::Begin(const base::Context& ctx, std::string_view name,
                                                int64_t expected,
                                                const writefs::Conditions& conditions) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "writeBegin",
                                          WriteBeginArgs{.path = std::string(name),
                                                         .expected = expected,
                                                         .create_only = conditions.CreateOnly,
                                                         .version = conditions.Version}));
  fileapi::WriteBegun begun;
  // An empty id is refused, because no later call could name the transaction with it.
  if (!ReadAnswer(answer, begun) || begun.transaction.empty()) {
    return base::Fail(writefs::ErrUnknownWrite);
  }
  return std::move(begun.transaction);
}

base::Status RemoteWritable::Append(const base::Context& ctx, std::string_view transaction,
                                    int64_t offset, base::ByteSpan data) {
  // The limit applies to the raw bytes. Base64 turns 3 bytes into 4 characters, so 3000 bytes
  // travel as 4000 characters.
  if (data.empty() || data.size() > kMaxWriteData) {
    return base::Fail(writefs::ErrIncomplete);
  }
  return InvokeOk(ctx, "writeAppend",
                  WriteAppendArgs{.transaction = std::string(transaction),
                                  .offset = offset,
                                  .data = base::Base64Encode(data)});
}

base::Status RemoteWritable::Commit(const base::Context& ctx, std::string_view transaction,
                                    std::string_view digest) {
  // The digest goes to the peer as given; nothing is computed or compared on this side.
  return InvokeOk(
      ctx, "writeCommit",
      WriteCommitArgs{.transaction = std::string(transaction), .digest = std::string(digest)});
}

base::Status RemoteWritable::Abort(const base::Context& ctx, std::string_view transaction) {
  return InvokeOk(ctx, "writeAbort", WriteTransactionArgs{.transaction = std::string(transaction)});
}

base::Status RemoteWritable::Mkdir(const base::Context& ctx, std::string_view name) {
  return InvokeOk(ctx, "writeMkdir", WritePathArgs{.path = std::string(name)});
}

base::Status RemoteWritable::Move(const base::Context& ctx, std::string_view from,
                                  std::string_view to, std::string_view source_version,
                                  const writefs::Conditions& conditions) {
  // Two versions are sent: `version` is that of the source, while create_only and
  // destination_version come from the conditions and concern the destination.
  return InvokeOk(ctx, "writeMove",
                  WriteMoveArgs{.path = std::string(from),
                                .destination = std::string(to),
                                .version = std::string(source_version),
                                .create_only = conditions.CreateOnly,
                                .destination_version = conditions.Version});
}

base::Status RemoteWritable::Remove(const base::Context& ctx, std::string_view name,
                                    std::string_view version) {
  // A removal that stops halfway comes back through remoteWritableError as a partial removal, with
  // its details kept.
  return InvokeOk(ctx, "writeRemove",
                  WriteRemoveArgs{.path = std::string(name), .version = std::string(version)});
}

base::Result<webdavgateway::CollectionStage> RemoteWritable::BeginCollectionStage(
    const base::Context& ctx, std::string_view parent) {
  TW_ASSIGN_OR_RETURN(Json answer,
                      Invoke(ctx, "writeStageBegin", WritePathArgs{.path = std::string(parent)}));
  fileapi::StageBegun begun;
  // Both members are needed: the id for publishing or aborting the stage later, and the path,
  // which is returned to the caller beside it.
  if (!ReadAnswer(answer, begun) || begun.stage.empty() || begun.path.empty()) {
    return base::Fail(writefs::ErrUnknownWrite);
  }
  return webdavgateway::CollectionStage{.id = std::move(begun.stage),
                                        .path = std::move(begun.path)};
}

base::Status RemoteWritable::PublishCollectionStage(const base::Context& ctx,
                                                    std::string_view stage,
                                                    std::string_view destination,
                                                    std::string_view version) {
  // Names the stage by the id from BeginCollectionStage, not by its path; `version` is passed on
  // beside the destination.
  return InvokeOk(ctx, "writeStagePublish",
                  WritePublishArgs{.stage = std::string(stage),
                                   .destination = std::string(destination),
                                   .version = std::string(version)});
}

base::Status RemoteWritable::AbortCollectionStage(const base::Context& ctx,
                                                  std::string_view stage) {
  // Ends a stage by id without publishing it; like the other acknowledged calls it fails unless
  // the peer confirms.
  return InvokeOk(ctx, "writeStageAbort", WriteStageArgs{.stage = std::string(stage)});
}

}  // namespace fileservice
