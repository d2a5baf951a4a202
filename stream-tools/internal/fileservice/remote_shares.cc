#include "stream-tools/internal/fileservice/remote_shares.h"

#include <array>
#include <chrono>

#include "base/encoding.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/fileservice/time.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"

namespace fileservice {
namespace {

const std::array<const base::Error*, 10>& ReadFailures() {
  static const std::array<const base::Error*, 10> failures = {
      &readonlyfs::ErrNotFound,         &readonlyfs::ErrClosed,
      &readonlyfs::ErrChanged,          &readonlyfs::ErrAccessTimeUnsafe,
      &readonlyfs::ErrInvalidPath,      &readonlyfs::ErrReadDenied,
      &readonlyfs::ErrLinkOrDevice,     &readonlyfs::ErrLocked,
      &readonlyfs::ErrDriveUnavailable, &readonlyfs::ErrTimeout};
  return failures;
}

const std::array<const base::Error*, 12>& WriteFailures() {
  static const std::array<const base::Error*, 12> failures = {
      &writefs::ErrWriteClosed, &writefs::ErrUnknownWrite, &writefs::ErrLimit,
      &writefs::ErrIncomplete,  &writefs::ErrChecksum,     &writefs::ErrConflict,
      &writefs::ErrUnsupported, &writefs::ErrUnsafePath,   &writefs::ErrNoSpace,
      &writefs::ErrBusy,        &writefs::ErrWriteDenied,  &ErrNoWriteGrant};
  return failures;
}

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

const Json* Member(const Json& tree, std::string_view name) {
  const Json* found = jsonrecord::FindFolded(tree, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

template <typename T>
bool Take(const Json& tree, std::string_view name, T& out) {
  const Json* found = Member(tree, name);
  if (found == nullptr) return true;
  return static_cast<bool>(jsonrecord::ReadValue(*found, out, jsonrecord::Policy::kLenient));
}

std::pair<base::Context, base::CancelFunc> Bounded(const base::Context& ctx) {
  return base::Context::WithTimeout(ctx, kShareCallTimeout);
}

}  // namespace

base::Error remoteReadOnlyError(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return readonlyfs::ErrTimeout;
  if (const base::Error* known = Known(err, ReadFailures())) return *known;
  return err;
}

base::Error remoteWritableError(const base::Error& err) {
  std::string_view text = err.Message();
  if (text.starts_with(kRemotePrefix)) text.remove_prefix(kRemotePrefix.size());
  if (std::optional<writefs::PartialRemoveError> partial = writefs::ParsePartialRemove(text)) {
    return partial->ToError();
  }
  if (const base::Error* known = Known(err, WriteFailures())) return *known;
  return err;
}

base::Result<readonlyfs::Entry> EntryFromJson(const Json& tree) {
  if (!tree.is_object()) return base::Fail(ErrMalformedJson);
  readonlyfs::Entry entry;
  std::string modified;
  if (!Take(tree, "name", entry.name) || !Take(tree, "directory", entry.directory) ||
      !Take(tree, "link", entry.link) || !Take(tree, "unsupported", entry.unsupported) ||
      !Take(tree, "size", entry.size) || !Take(tree, "modified", modified) ||
      !Take(tree, "version", entry.version)) {
    return base::Fail(ErrMalformedJson);
  }
  if (!modified.empty()) {
    std::optional<Time> time = ParseTime(modified);
    if (!time) return base::Fail(ErrMalformedJson);
    if (!time->IsZero()) entry.modified = readonlyfs::Timestamp{time->seconds, time->nanoseconds};
  }
  return entry;
}

base::Result<readonlyfs::Page> PageFromJson(const Json& tree) {
  if (!tree.is_object()) return base::Fail(ErrMalformedJson);
  readonlyfs::Page page;
  if (!Take(tree, "version", page.version) || !Take(tree, "next", page.next)) {
    return base::Fail(ErrMalformedJson);
  }
  if (const Json* entries = Member(tree, "entries")) {
    if (!entries->is_array()) return base::Fail(ErrMalformedJson);
    for (const Json& e : *entries) {
      TW_ASSIGN_OR_RETURN(readonlyfs::Entry entry, EntryFromJson(e));
      page.entries.push_back(std::move(entry));
    }
  }
  return page;
}

base::Result<Json> RemoteReadOnly::Invoke(const base::Context& ctx, const char* method,
                                          std::string_view path, std::string_view version,
                                          int64_t offset, int64_t limit) {
  if (!Wire) return base::Fail(readonlyfs::ErrClosed);
  const ReadOnlyArgs args{.share = Share,
                          .path = std::string(path),
                          .version = std::string(version),
                          .offset = offset,
                          .limit = limit};
  auto [bounded, stop] = Bounded(ctx);
  base::Result<std::string> answer = Wire->CallPeer(bounded, method, jsonrecord::Write(args));
  stop();
  if (!answer) return base::Fail(remoteReadOnlyError(answer.error()));
  base::Result<Json> tree = DecodeFirstValue(*answer);
  if (!tree) return base::Fail(tree.error());
  return std::move(*tree);
}

base::Status RemoteReadOnly::Check(const base::Context& ctx, std::string_view path) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyCheck", path, "", 0, 0));
  bool safe = false;
  if (!answer.is_object() || !Take(answer, "safe", safe)) return base::Fail(ErrMalformedJson);
  if (!safe) return base::Fail(readonlyfs::ErrAccessTimeUnsafe);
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
  if (length < 1 || length > readonlyfs::kMaxReadLength) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  if (!Wire) return base::Fail(readonlyfs::ErrClosed);
  if (Wire->BinaryReadSupported()) {
    const ReadOnlyArgs args{.share = Share,
                            .path = std::string(path),
                            .version = std::string(version),
                            .offset = offset,
                            .limit = length};
    auto [bounded, stop] = Bounded(ctx);
    base::Result<base::Bytes> bytes = Wire->ReadPeerBinary(bounded, jsonrecord::Write(args));
    stop();
    if (bytes) return bytes;
    if (!base::Is(bytes.error(), ErrNoBinaryRead)) {
      return base::Fail(remoteReadOnlyError(bytes.error()));
    }
  }
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "readOnlyRead", path, version, offset, length));
  if (!answer.is_string()) return base::Fail(ErrMalformedJson);
  std::optional<base::Bytes> bytes = base::Base64Decode(answer.get<std::string>());
  if (!bytes) return base::Fail(ErrMalformedJson);
  return std::move(*bytes);
}

base::Result<Json> RemoteWritable::Invoke(const base::Context& ctx, const char* method, Json args) {
  if (!Wire) return base::Fail(writefs::ErrWriteClosed);
  args["share"] = Share;
  auto [bounded, stop] = Bounded(ctx);
  base::Result<std::string> answer = Wire->CallPeer(bounded, method, EncodeJson(args));
  stop();
  if (!answer) return base::Fail(remoteWritableError(answer.error()));
  base::Result<Json> tree = DecodeFirstValue(*answer);
  if (!tree) return Json(nullptr);
  return std::move(*tree);
}

base::Status RemoteWritable::InvokeOk(const base::Context& ctx, const char* method, Json args) {
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, method, std::move(args)));
  bool ok = false;
  if (!answer.is_object() || !Take(answer, "ok", ok) || !ok) {
    return base::Fail(writefs::ErrWriteClosed);
  }
  return base::Ok();
}

base::Result<std::string> RemoteWritable::Begin(const base::Context& ctx, std::string_view name,
                                                int64_t expected,
                                                const writefs::Conditions& conditions) {
  Json args = Json::object();
  args["path"] = std::string(name);
  args["expected"] = expected;
  args["createOnly"] = conditions.CreateOnly;
  args["version"] = conditions.Version;
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "writeBegin", std::move(args)));
  std::string transaction;
  if (!answer.is_object() || !Take(answer, "transaction", transaction) || transaction.empty()) {
    return base::Fail(writefs::ErrUnknownWrite);
  }
  return transaction;
}

base::Status RemoteWritable::Append(const base::Context& ctx, std::string_view transaction,
                                    int64_t offset, base::ByteSpan data) {
  if (data.empty() || data.size() > kMaxWriteData) {
    return base::Fail(writefs::ErrIncomplete);
  }
  Json args = Json::object();
  args["transaction"] = std::string(transaction);
  args["offset"] = offset;
  args["data"] = base::Base64Encode(data);
  return InvokeOk(ctx, "writeAppend", std::move(args));
}

base::Status RemoteWritable::Commit(const base::Context& ctx, std::string_view transaction,
                                    std::string_view digest) {
  Json args = Json::object();
  args["transaction"] = std::string(transaction);
  args["digest"] = std::string(digest);
  return InvokeOk(ctx, "writeCommit", std::move(args));
}

base::Status RemoteWritable::Abort(const base::Context& ctx, std::string_view transaction) {
  Json args = Json::object();
  args["transaction"] = std::string(transaction);
  return InvokeOk(ctx, "writeAbort", std::move(args));
}

base::Status RemoteWritable::Mkdir(const base::Context& ctx, std::string_view name) {
  Json args = Json::object();
  args["path"] = std::string(name);
  return InvokeOk(ctx, "writeMkdir", std::move(args));
}

base::Status RemoteWritable::Move(const base::Context& ctx, std::string_view from,
                                  std::string_view to, std::string_view source_version,
                                  const writefs::Conditions& conditions) {
  Json args = Json::object();
  args["path"] = std::string(from);
  args["destination"] = std::string(to);
  args["version"] = std::string(source_version);
  args["createOnly"] = conditions.CreateOnly;
  args["destinationVersion"] = conditions.Version;
  return InvokeOk(ctx, "writeMove", std::move(args));
}

base::Status RemoteWritable::Remove(const base::Context& ctx, std::string_view name,
                                    std::string_view version) {
  Json args = Json::object();
  args["path"] = std::string(name);
  args["version"] = std::string(version);
  return InvokeOk(ctx, "writeRemove", std::move(args));
}

base::Result<webdavgateway::CollectionStage> RemoteWritable::BeginCollectionStage(
    const base::Context& ctx, std::string_view parent) {
  Json args = Json::object();
  args["path"] = std::string(parent);
  TW_ASSIGN_OR_RETURN(Json answer, Invoke(ctx, "writeStageBegin", std::move(args)));
  webdavgateway::CollectionStage stage;
  if (!answer.is_object() || !Take(answer, "stage", stage.id) ||
      !Take(answer, "path", stage.path) || stage.id.empty() || stage.path.empty()) {
    return base::Fail(writefs::ErrUnknownWrite);
  }
  return stage;
}

base::Status RemoteWritable::PublishCollectionStage(const base::Context& ctx,
                                                    std::string_view stage,
                                                    std::string_view destination,
                                                    std::string_view version) {
  Json args = Json::object();
  args["stage"] = std::string(stage);
  args["destination"] = std::string(destination);
  args["version"] = std::string(version);
  return InvokeOk(ctx, "writeStagePublish", std::move(args));
}

base::Status RemoteWritable::AbortCollectionStage(const base::Context& ctx,
                                                  std::string_view stage) {
  Json args = Json::object();
  args["stage"] = std::string(stage);
  return InvokeOk(ctx, "writeStageAbort", std::move(args));
}

}  // namespace fileservice
