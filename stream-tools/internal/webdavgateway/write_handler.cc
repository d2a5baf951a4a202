/*
 * Carries out the methods that change the share: PUT, MKCOL, COPY, MOVE and DELETE. A request has
 * its names resolved to the share's spelling, its target's state read, its locks acquired and its
 * HTTP conditions checked before any method runs. The versions seen on the way are passed to the
 * Writer as conditions of the change. File data goes through a transaction that a cleanup guard
 * aborts unless the commit succeeded. Errors from the share end in one place that turns them into
 * a status, a text for the user and a reason.
 */
#include "stream-tools/internal/webdavgateway/write_handler.h"

#include <cerrno>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/webdavgateway/dav_locks.h"
#include "stream-tools/internal/webdavgateway/gateway.h"
#include "stream-tools/internal/webdavgateway/http_date.h"
#include "stream-tools/internal/webdavgateway/mac_names.h"
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/unicode.h"
#include "stream-tools/internal/webdavgateway/xml_text.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace webdavgateway {

namespace http = boost::beast::http;

namespace {

constexpr size_t kPutChunk = 32768;
// Set anew before each chunk in put, so it limits the wait for one chunk and not the length of the
// whole upload.
constexpr auto kChunkDeadline = std::chrono::seconds(20);
// The bounds from here on are for work done after or beside the request on a context of its own,
// which would otherwise have no time limit.
constexpr auto kAbortBound = std::chrono::seconds(15);
constexpr auto kStageAbortBound = std::chrono::seconds(120);
constexpr auto kLookupBound = std::chrono::seconds(3);
constexpr auto kRetireBound = std::chrono::seconds(2);

constexpr std::string_view kTextPartialPut = "Teil-Schreibvorgänge werden nicht unterstützt.";
constexpr std::string_view kTextIncomplete =
    "WebDAV-Schreibdaten wurden nicht vollständig empfangen; die Datei wurde nicht "
    "veröffentlicht. Bitte das Remote-Ziel prüfen.";
constexpr std::string_view kTextAbortUnconfirmed =
    "Abgebrochene WebDAV-Schreibdaten konnten noch nicht vollständig entfernt werden";
constexpr std::string_view kTextIntoItself = "Ein Ordner kann nicht in sich selbst kopiert werden.";
constexpr std::string_view kTextExistingFolder =
    "Bestehende Zielordner können nicht sicher als Ganzes ersetzt werden. Bitte einen neuen Namen "
    "wählen.";
constexpr std::string_view kTextMoveDepth =
    "Ordner können nur vollständig verschoben werden (Depth: infinity).";

// A SHA-256 fed piece by piece.
class Digest {
 public:
  void Update(base::ByteSpan data) { hasher_.Update(data); }
  // Finishes the hash, so it is called once, after the last Update.
  std::string Hex() { return base::HexEncode(hasher_.Final()); }

 private:
  primitives::Sha256Hasher hasher_;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Tells whether an If-Match or If-None-Match list names the target. A star matches whatever
// exists, and a missing target matches nothing. For version b the list "a", "b" is cut at the
// comma: the first piece differs, the second equals the quoted version once its leading space is
// trimmed.
bool etagMatches(std::string_view list, const TargetState& target) {
  if (Trim(list) == "*") return target.exists;
  if (!target.exists) return false;
  std::string tag = "\"" + target.entry.version + "\"";
  while (true) {
    size_t comma = list.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last or only tag
    // is compared as well.
    if (Trim(list.substr(0, comma)) == tag) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool IsCancel(const base::Error& err) { return base::Is(err, base::ErrCanceled); }
// The request's own deadline and a timeout reported by the share are told to the user in the same
// way.
bool IsDeadline(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, readonlyfs::ErrTimeout);
}

// Returns -1 when the length is unknown because of a Transfer-Encoding, 0 when neither header is
// there, and nothing when Content-Length is malformed. The callers must keep -1 apart from a real
// length.
std::optional<int64_t> ContentLength(const Request& req) {
  if (HasHeaderValue(req, "Transfer-Encoding")) return -1;
  if (!HasHeaderValue(req, "Content-Length")) return 0;
  std::string_view v = HeaderValue(req, "Content-Length");
  // 19 digits are at most 9999999999999999999, which still fits in uint64_t, so the sum below
  // cannot wrap. The comparison after the loop then refuses what is above INT64_MAX,
  // 9223372036854775807.
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

// createEmpty gives this to Commit for a transaction that received no data, so it needs no hasher.
std::string_view EmptyDigest() {
  return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
}

// The same condition arrives as different errors, depending on the layer that reports it; all
// three forms count as absent.
bool WriteHandler::absent(const base::Error& err) {
  return base::Is(err, readonlyfs::ErrNotFound) || base::Is(err, ErrNotExist) ||
         readonlyfs::IsErrno(err, ENOENT);
}

// Turns a request path into the name used on the share. The root itself and names with a backslash
// are refused, so the methods here never act on the share's top folder. Without names_ the
// relative path is used as it stands.
base::Result<std::string> WriteHandler::resolve(const base::Context& ctx,
                                                std::string_view path) const {
  std::optional<std::string> rel = relative(path);
  if (!rel || *rel == "." || rel->find('\\') != std::string::npos) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  if (!names_) return *rel;
  size_t slash = rel->rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel->substr(0, slash);
  std::string last = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  // Only the parent goes through the full resolution, and its failure ends the call. The last
  // component may be missing, since PUT, MKCOL and the destinations of COPY and MOVE name entries
  // that do not exist yet.
  TW_ASSIGN_OR_RETURN(std::string share_parent, names_->resolve(ctx, parent, true));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const NameSnapshot> snap,
                      names_->snapshot(ctx, share_parent, true));
  // The snapshot is searched by the decomposed form, so "é" sent as one code point or as "e" with
  // a combining accent finds the same entry. If there is none, the name stays as the client wrote
  // it.
  auto it = snap->names.find(ToNFD(last));
  std::string name = it == snap->names.end() ? last : it->second;
  return share_parent == "." ? name : share_parent + "/" + name;
}

// An absent entry is a valid result with exists false, not an error. Other failures are passed on,
// so that an unreadable entry is not mistaken for a free name.
base::Result<TargetState> WriteHandler::state(const base::Context& ctx,
                                              std::string_view name) const {
  base::Result<readonlyfs::Entry> e = reader_->Stat(ctx, name);
  if (!e) {
    if (absent(e.error())) return TargetState{};
    return base::Fail(e.error());
  }
  // An entry without a version is refused along with links and unsupported kinds, because the
  // writes below depend on a version to compare.
  if (e->link || !e->unsupported.empty() || e->version.empty()) {
    return base::Fail(writefs::ErrUnsupported);
  }
  return TargetState{*e, true};
}

// Like state, except that metadata names are looked up in the overlay when there is one, since it
// answers for them in place of the share.
base::Result<TargetState> WriteHandler::lockState(const base::Context& ctx,
                                                  std::string_view name) const {
  if (overlay_ && metadataName(name)) {
    base::Result<readonlyfs::Entry> e = overlay_->Stat(ctx, name);
    if (!e) {
      if (absent(e.error())) return TargetState{};
      return base::Fail(e.error());
    }
    return TargetState{*e, true};
  }
  return state(ctx, name);
}

// Returns the reason of the first condition that fails, or an empty string when the request may go
// on.
std::string WriteHandler::conditionFailure(const Request& req, const TargetState& target) {
  bool if_match = HasHeaderValue(req, "If-Match");
  if (if_match && !etagMatches(HeaderValue(req, "If-Match"), target)) return "http-if-match";
  if (HasHeaderValue(req, "If-None-Match")) {
    std::string list(HeaderValue(req, "If-None-Match"));
    // If-None-Match compares weakly: with the prefix gone, W/"5" counts as "5". If-Match above
    // leaves the prefix in place, so a weak tag does not match there.
    for (size_t at; (at = list.find("W/")) != std::string::npos;) list.erase(at, 2);
    if (etagMatches(list, target)) return "http-if-none-match";
  }
  // If-Match is the more exact test and takes precedence; the date is then not looked at.
  if (HasHeaderValue(req, "If-Unmodified-Since") && !if_match) {
    std::optional<int64_t> since = ParseHttpDate(HeaderValue(req, "If-Unmodified-Since"));
    if (!since) return "http-if-unmodified-since";
    // An entry without a modification time counts as 0 and so passes for any date from 1970 on.
    int64_t modified = target.entry.modified ? target.entry.modified->seconds : 0;
    // Equal times pass: for an entry modified at second 100, a header of 100 is accepted and one
    // of 99 fails.
    if (target.exists && *since < modified) return "http-if-unmodified-since";
  }
  return "";
}

// Answers a failed operation. The first matching branch decides, so their order matters for an
// error that fits more than one; an error that fits none keeps the refusal set up here. The raw
// error itself is not put into the text.
void WriteHandler::failure(Answer& a, const base::Error& raw) const {
  base::Error err = writefs::ClassifyError(raw);
  http::status status = http::status::forbidden;
  std::string text = "Remote-Schreibzugriff verweigert; Details im Dateidienst.";
  std::string reason = "write-unclassified";
  if (const auto* partial = base::As<writefs::PartialRemoveError>(err)) {
    status = http::status::conflict;
    text = "Löschen nur teilweise abgeschlossen: " + std::to_string(partial->Removed) +
           " Einträge wurden bereits entfernt. Verbleibenden Ordnerinhalt erneut prüfen; es wird "
           "nichts als vollständig gelöscht gemeldet.";
    reason = "write-partial-remove";
  } else if (base::Is(err, writefs::ErrConflict) || base::Is(err, readonlyfs::ErrChanged)) {
    status = http::status::precondition_failed;
    text = "Remote-Eintrag wurde geändert oder besteht bereits; bitte erneut prüfen.";
    reason = "source-version-conflict";
  } else if (base::Is(err, writefs::ErrLimit)) {
    status = http::status::insufficient_storage;
    text = "Grenze für Schreibvorgänge, Dateigröße oder Ordnerumfang erreicht.";
    reason = "write-limit";
  } else if (base::Is(err, writefs::ErrNoSpace)) {
    status = http::status::insufficient_storage;
    text = "Der Remote-Zieldatenträger ist voll oder sein Speicherkontingent ist erschöpft.";
    reason = "write-no-space";
  } else if (base::Is(err, writefs::ErrBusy)) {
    status = http::status::locked;
    text = "Die Remote-Datei oder der Ordner ist gesperrt. Bitte nach Freigabe erneut versuchen.";
    reason = "write-locked";
  } else if (base::Is(err, writefs::ErrWriteDenied)) {
    status = http::status::forbidden;
    text = "Der angemeldete Remote-Benutzer hat für dieses Ziel keine Schreibberechtigung.";
    reason = "write-permission";
  } else if (IsDeadline(err)) {
    status = http::status::gateway_timeout;
    text =
        "Remote-Schreibzugriff hat zu lange gedauert; Ergebnis möglicherweise unklar. Bitte das "
        "Ziel aktualisieren, bevor der Vorgang wiederholt wird.";
    reason = "write-timeout";
  } else if (IsCancel(err)) {
    status = http::status::service_unavailable;
    text =
        "Remote-Schreibvorgang wurde abgebrochen; Ergebnis möglicherweise unklar. Bitte das Ziel "
        "aktualisieren.";
    reason = "write-canceled";
  } else if (absent(err)) {
    status = http::status::conflict;
    text = "Remote-Ziel oder übergeordneter Ordner ist nicht vorhanden.";
    reason = "write-absent";
  } else if (base::Is(err, writefs::ErrUnsupported)) {
    status = http::status::conflict;
    text = "Dieser Eintrag oder Schreibvorgang wird noch nicht sicher unterstützt.";
    reason = "write-unsupported";
  } else if (base::Is(err, writefs::ErrWriteClosed) || base::Is(err, readonlyfs::ErrClosed)) {
    status = http::status::service_unavailable;
    text = "Remote-Schreibsitzung wurde beendet.";
    reason = "write-closed";
  }
  // The log and the client get the same sentence, so a message quoted by a user can be found
  // again.
  warn(base::Error(text));
  a.reason = reason;
  Reply(a, status, text);
}

// Turns a Destination header into a name on the share. It accepts an absolute path or an http URL
// whose authority equals address. With the prefix "/Share", the path "/Share/a%20b" is decoded to
// "/Share/a b" and leaves "/a b" for resolve.
base::Result<std::string> WriteHandler::destination(const base::Context& ctx,
                                                    std::string_view value,
                                                    const std::string& address,
                                                    const std::string& prefix) const {
  std::string_view path = value;
  if (size_t scheme_end = value.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = value.substr(0, scheme_end);
    // Schemes are compared without regard to case, so "HTTP" is accepted; "https" already fails on
    // its length.
    if (scheme.size() != 4 || std::tolower(static_cast<unsigned char>(scheme[0])) != 'h' ||
        std::tolower(static_cast<unsigned char>(scheme[1])) != 't' ||
        std::tolower(static_cast<unsigned char>(scheme[2])) != 't' ||
        std::tolower(static_cast<unsigned char>(scheme[3])) != 'p') {
      return base::Fail(writefs::ErrUnsafePath);
    }
    std::string_view rest = value.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (authority != address) return base::Fail(writefs::ErrUnsafePath);
    if (slash == std::string_view::npos) return base::Fail(writefs::ErrUnsafePath);
    path = rest.substr(slash);
  } else if (value.starts_with("//")) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  // Looked for before decoding, so that a name may still contain these characters in escaped form,
  // as %3F or %23.
  if (path.find_first_of("?#") != std::string_view::npos) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  std::optional<std::string> decoded = PercentDecode(path);
  if (!decoded || decoded->empty() || !decoded->starts_with('/')) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  std::string rest = *decoded;
  if (!prefix.empty()) {
    // The slash belongs to the comparison: with the prefix "/Share", "/Shared/x" is refused, and
    // so is "/Share" alone.
    if (!rest.starts_with(prefix + "/")) return base::Fail(writefs::ErrUnsafePath);
    rest = rest.substr(prefix.size());
  }
  base::Result<std::string> name = resolve(ctx, rest);
  // The cause is dropped here; serve answers 400 to any destination that cannot be used.
  if (!name) return base::Fail(writefs::ErrUnsafePath);
  return name;
}

// Runs one write request from its checks to its answer. Each return has filled the answer first.
// The checks shared by all methods come before the branches, so a new method added below gets them
// too.
void WriteHandler::serve(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
                         const std::string& path, const std::string& address,
                         const std::string& prefix) {
  // put writes a file as a whole, so a partial body would replace the complete file with a
  // fragment.
  if (HasHeaderValue(req, "Content-Range")) {
    return Reply(a, http::status::not_implemented, kTextPartialPut);
  }
  const http::verb method = req.method();
  base::Result<std::string> name = resolve(ctx, path);
  if (!name) return failure(a, name.error());
  // This state serves the rest of the request: the condition headers are checked against it and
  // its version goes along with the write.
  base::Result<TargetState> target = state(ctx, *name);
  if (!target) return failure(a, target.error());
  const bool copy = method == http::verb::copy, move = method == http::verb::move;
  std::string dest;
  TargetState dest_state;
  // COPY and MOVE add their destination, so the lock check covers both ends in one call.
  std::vector<std::string> lock_names{*name};
  if (copy || move) {
    if (!HasHeaderValue(req, "Destination")) return ReplyEmpty(a, http::status::bad_request);
    base::Result<std::string> d =
        destination(ctx, HeaderValue(req, "Destination"), address, prefix);
    if (!d) return ReplyEmpty(a, http::status::bad_request);
    dest = *d;
    base::Result<TargetState> ds = state(ctx, dest);
    if (!ds) return failure(a, ds.error());
    dest_state = *ds;
    lock_names.push_back(dest);
  }
  // Status 0 means that the request may go on; any other value is the HTTP status to answer with.
  DavLocks::Acquired held = locks_->acquire(ctx, *this, req, lock_names, address, prefix);
  if (held.status != 0) {
    a.reason = "dav-if-or-lock";
    return ReplyEmpty(a, static_cast<http::status>(held.status));
  }
  // The headers are tested against the request's own target; for COPY and MOVE that is the source,
  // not the destination.
  if (std::string failed = conditionFailure(req, *target); !failed.empty()) {
    a.reason = failed;
    return ReplyEmpty(a, http::status::precondition_failed);
  }
  const readonlyfs::Entry& entry = target->entry;
  const std::string_view depth = HeaderValue(req, "Depth");
  const bool has_depth = HasHeaderValue(req, "Depth");

  if (method == http::verb::put) {
    if (target->exists && entry.directory) return failure(a, writefs::ErrUnsupported);
    return put(ctx, a, req, body, *name, *target);
  }

  if (method == http::verb::mkcol) {
    if (target->exists) return Reply(a, http::status::method_not_allowed, "method not allowed");
    uint8_t one[1];
    // MKCOL takes no body. One byte is enough to find out: a byte received, or an error other than
    // the end of the body, leads to 415.
    base::Result<size_t> got = body.Read(base::MutableByteSpan(one, 1));
    if ((got && *got > 0) || (!got && !base::Is(got.error(), base::ErrEOF))) {
      return Reply(a, http::status::unsupported_media_type, "unsupported media type");
    }
    if (base::Status ok = writer_->Mkdir(ctx, *name); !ok) return failure(a, ok.error());
    return ReplyEmpty(a, http::status::created);
  }

  const bool overwrite_header = HasHeaderValue(req, "Overwrite");
  const std::string_view overwrite = HeaderValue(req, "Overwrite");
  // When this returns true the answer is already written, and the caller only has to return. A
  // missing header acts like "T", and "F" is refused only if the destination exists.
  auto overwrite_refused = [&]() -> bool {
    if (overwrite_header && overwrite != "T" && overwrite != "F") {
      ReplyEmpty(a, http::status::bad_request);
      return true;
    }
    if (overwrite_header && overwrite == "F" && dest_state.exists) {
      ReplyEmpty(a, http::status::precondition_failed);
      return true;
    }
    return false;
  };
  // Ties the write to what was seen above: a destination that was missing must still be missing,
  // and one that existed must still have the same version.
  writefs::Conditions dest_conditions{.CreateOnly = !dest_state.exists,
                                      .Version = dest_state.exists ? dest_state.entry.version : ""};

  if (copy) {
    if (!target->exists)
      return Reply(a, http::status::not_found, "Remote-Eintrag ist nicht vorhanden.");
    // Metadata names are refused at either end when there is an overlay, because the copy reads
    // and writes the share directly and would pass it by.
    if (dest == *name || (overlay_ && (metadataName(*name) || metadataName(dest)))) {
      return failure(a, writefs::ErrUnsupported);
    }
    // A missing Depth counts as infinity further down; a value such as "1" is answered with 400.
    if (has_depth && depth != "0" && depth != "infinity") {
      return ReplyEmpty(a, http::status::bad_request);
    }
    if (overwrite_refused()) return;
    if (entry.directory) {
      // The slash keeps siblings apart: copying "a" to "a/b" is refused, while "ab" is a valid
      // destination.
      if (dest == *name || dest.starts_with(*name + "/")) {
        return Reply(a, http::status::conflict, kTextIntoItself);
      }
      if (dest_state.exists) return Reply(a, http::status::conflict, kTextExistingFolder);
      // Depth 0 creates the folder without its contents.
      base::Status ok = copyCollection(ctx, *name, dest, depth != "0", entry);
      if (!ok) return failure(a, ok.error());
      return ReplyEmpty(a, http::status::created);
    }
    if (dest_state.exists && dest_state.entry.directory) {
      return failure(a, writefs::ErrConflict);
    }
    base::Status ok = copyFileData(ctx, *name, dest, dest_conditions, entry);
    if (!ok) return failure(a, ok.error());
    // 204 tells that an entry was replaced, 201 that a new one was made.
    return ReplyEmpty(a, dest_state.exists ? http::status::no_content : http::status::created);
  }

  if (move) {
    if (!target->exists)
      return Reply(a, http::status::not_found, "Remote-Eintrag ist nicht vorhanden.");
    if (entry.directory && has_depth && depth != "infinity") {
      return Reply(a, http::status::bad_request, kTextMoveDepth);
    }
    if (overwrite_refused()) return;
    // Carries two expectations: the source at the version read above, and the destination as
    // described by dest_conditions.
    base::Status ok = writer_->Move(ctx, *name, dest, entry.version, dest_conditions);
    if (!ok) return failure(a, ok.error());
    // Only after the move has succeeded. On a failure the source is still in place, and its locks
    // and overlay data must stay with it.
    locks_->removed(*name);
    if (overlay_) overlay_->movedTree(*name, dest);
    return ReplyEmpty(a, dest_state.exists ? http::status::no_content : http::status::created);
  }

  if (method == http::verb::delete_) {
    if (!target->exists)
      return Reply(a, http::status::not_found, "Remote-Eintrag ist nicht vorhanden.");
    if (entry.directory && has_depth && depth != "infinity") {
      return ReplyEmpty(a, http::status::bad_request);
    }
    // The version guards against deleting an entry that was changed after it was looked up.
    base::Status ok = writer_->Remove(ctx, *name, entry.version);
    if (ok) {
      locks_->removed(*name);
      if (overlay_) overlay_->removedTree(*name);
      return ReplyEmpty(a, http::status::no_content);
    }
    // Part of the folder is gone but the folder remains, so its locks cannot be dropped as a whole
    // as after a full removal; those of the missing entries are sorted out one by one.
    if (base::As<writefs::PartialRemoveError>(ok.error())) {
      retireMissingRemovalLocks(*name);
      return partialRemoval(a, req, ok.error());
    }
    return failure(a, ok.error());
  }
  Reply(a, http::status::method_not_allowed, "method not allowed");
}

// Called while the guard in put is still armed, so returning afterwards aborts the transaction and
// the target stays as it was.
void WriteHandler::incompletePut(Answer& a) const {
  warn(base::Error(std::string(kTextIncomplete)));
  Reply(a, http::status::bad_request, kTextIncomplete);
}

// Builds the cleanup for a CleanupGuard. The closure owns its id and warning but holds a plain
// pointer to this handler, so it must not outlive it.
std::function<void()> WriteHandler::abortTransaction(std::string id, std::string warning) const {
  return [this, id = std::move(id), warning = std::move(warning)] {
    // Does not use the request's context: that one may be cancelled already, which is often why
    // the abort is needed.
    auto [ctx, cancel] = continuous::WithTimeout(*clock_, base::Context::Background(), kAbortBound);
    base::Status ok = writer_->Abort(ctx, id);
    cancel();
    if (!ok) warn(base::Error(warning));
  };
}

// The counterpart for folder copies. It has 120 seconds instead of 15, as a stage can hold a tree
// of up to 9999 entries.
std::function<void()> WriteHandler::abortStage(std::string stage) const {
  return [this, stage = std::move(stage)] {
    auto [ctx, cancel] =
        continuous::WithTimeout(*clock_, base::Context::Background(), kStageAbortBound);
    base::Status ok = writer_->AbortCollectionStage(ctx, stage);
    cancel();
    if (!ok) {
      warn(base::Error(
          "Bereinigung der abgebrochenen Remote-Ordnerkopie konnte nicht bestätigt werden; bitte "
          "das Ziel prüfen"));
    }
  };
}

// Streams the body into a transaction chunk by chunk and commits it with the digest of the bytes
// received. Until the commit a return leaves the old file, or its absence, untouched.
void WriteHandler::put(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
                       const std::string& name, const TargetState& target) const {
  std::optional<int64_t> length = ContentLength(req);
  if (!length) return ReplyEmpty(a, http::status::bad_request);
  // A declared length is refused before anything is begun. An unknown length, -1, passes here and
  // is held to the same limit by the capped reader below.
  if (*length > kMaxPutBytes) return ReplyEmpty(a, http::status::payload_too_large);
  // A new file may only be created and an existing one only replaced at the version seen, so of
  // two competing uploads the later one does not overwrite the other unnoticed.
  writefs::Conditions conditions{.CreateOnly = !target.exists,
                                 .Version = target.exists ? target.entry.version : ""};
  base::Result<std::string> id = writer_->Begin(ctx, name, *length, conditions);
  if (!id) return failure(a, id.error());
  CleanupGuard guard(abortTransaction(*id, std::string(kTextAbortUnconfirmed)));
  CappedBodyReader capped(body, kMaxPutBytes);
  std::vector<uint8_t> buffer(kPutChunk);
  Digest digest;
  int64_t offset = 0;
  while (true) {
    capped.SetReadTimeout(kChunkDeadline);
    std::optional<base::Error> read_failure;
    size_t n =
        readWriteChunk(capped, base::MutableByteSpan(buffer.data(), buffer.size()), read_failure);
    // The last bytes can arrive together with the end of the body, so the data is handled before
    // read_failure is looked at; the other order would lose them.
    if (n > 0) {
      base::ByteSpan data(buffer.data(), n);
      if (base::Status ok = writer_->Append(ctx, *id, offset, data); !ok) {
        return failure(a, ok.error());
      }
      digest.Update(data);
      offset += static_cast<int64_t>(n);
    }
    // Without a failure there is more to read. The end of the body leaves the loop, and any other
    // error gives up the upload.
    if (!read_failure) continue;
    if (base::Is(*read_failure, base::ErrEOF)) break;
    return incompletePut(a);
  }
  // A body that ends early is not published: 10 bytes declared and 7 received is incomplete. With
  // an unknown length there is nothing to compare.
  if (*length >= 0 && *length != offset) return incompletePut(a);
  // The last chance to stop before the file becomes visible.
  if (ctx.Done()) return failure(a, ctx.Err().value_or(base::ErrCanceled));
  if (base::Status ok = writer_->Commit(ctx, *id, digest.Hex()); !ok) {
    return failure(a, ok.error());
  }
  guard.Disarm();
  // The file is published by now, so this lookup has its own short limit and cannot fail the
  // request; without a result the answer just lacks the ETag and the date.
  auto [look, cancel] = continuous::WithTimeout(*clock_, base::Context::Background(), kLookupBound);
  base::Result<readonlyfs::Entry> e = reader_->Stat(look, name);
  cancel();
  if (e && !e->directory && !e->link && e->unsupported.empty() && !e->version.empty()) {
    a.res.set(http::field::etag, "\"" + e->version + "\"");
    a.res.set(http::field::last_modified, HttpDate(e->modified));
  }
  ReplyEmpty(a, target.exists ? http::status::no_content : http::status::created);
}

// Commits a transaction of length 0 without an Append. CreateOnly makes it fail on an existing
// name instead of emptying that file.
base::Status WriteHandler::createEmpty(const base::Context& ctx, std::string_view name) const {
  TW_ASSIGN_OR_RETURN(std::string id,
                      writer_->Begin(ctx, name, 0, {.CreateOnly = true, .Version = ""}));
  CleanupGuard guard(abortTransaction(
      id, "Abgebrochene WebDAV-Sperrdatei konnte noch nicht vollständig entfernt werden"));
  TW_RETURN_IF_ERROR(writer_->Commit(ctx, id, EmptyDigest()));
  guard.Disarm();
  return base::Ok();
}

// Answers a folder removal that stopped halfway with 207 and one entry inside, which names where
// it stopped. A plain 409 could not tell the client which path that was.
void WriteHandler::partialRemoval(Answer& a, const Request& req, const base::Error& err) const {
  const auto* detail = base::As<writefs::PartialRemoveError>(err);
  // The details are read back from the error's text; if it cannot be parsed, the general failure
  // answer is used.
  std::optional<writefs::PartialRemoveError> parsed =
      writefs::ParsePartialRemove(detail ? detail->Text() : err.Message());
  if (!parsed) return failure(a, writefs::ErrUnsupported);
  std::string target(req.target().data(), req.target().size());
  if (size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  if (target.starts_with("http://")) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  // Decoding and escaping again gives one uniform spelling whatever the client had escaped. A
  // target that cannot be decoded is escaped as it stands.
  std::string href = EscapePath(PercentDecode(target).value_or(target));
  // Drops the closing slash so that the part added below does not follow a double one:
  // "/Share/dir/" and "sub/f" give "/Share/dir/sub/f". The root "/" is kept.
  if (href.size() > 1 && href.ends_with('/')) href.pop_back();
  // A dot stands for the folder itself, whose path is already complete.
  if (parsed->Relative != ".") {
    // With names_ in use the path is written in decomposed form, the same form by which resolve
    // looks names up.
    href += "/" + EscapePath(names_ ? ToNFD(parsed->Relative) : parsed->Relative);
  }
  std::string description =
      "Löschen nur teilweise abgeschlossen: " + std::to_string(parsed->Removed) +
      " Einträge wurden bereits entfernt. Verbleibenden Ordnerinhalt "
      "erneut prüfen.";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
      "<D:href>" +
      XmlEscape(href) +
      "</D:href><D:status>HTTP/1.1 409 Conflict</D:status><D:responsedescription>" +
      XmlEscape(description) + "</D:responsedescription></D:response></D:multistatus>";
  warn(base::Error(description));
  a.reason = "write-partial-remove";
  a.res.result(http::status::multi_status);
  a.res.set(http::field::content_type, "application/xml; charset=utf-8");
  a.res.body() = std::move(xml);
  // Must follow the body, since it sets the length header from it.
  a.res.prepare_payload();
}

// After a partial removal, drops the locks of entries that are really gone and keeps the others.
// Each leased name is resolved and looked up again, because the error does not list what was
// removed.
void WriteHandler::retireMissingRemovalLocks(const std::string& name) const {
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, base::Context::Background(), kRetireBound);
  for (const DavLocks::LeaseRef& lease : locks_->leasesUnder(name)) {
    // The two seconds are for all leases together. Those not reached in time keep their locks,
    // which is the cautious outcome.
    if (ctx.Done()) break;
    bool gone = false;
    base::Result<std::string> resolved = resolve(ctx, "/" + lease.name);
    if (!resolved) {
      // Only a proven absence counts; a timeout or another error says nothing about the entry, so
      // its lock stays.
      gone = absent(resolved.error());
    } else {
      base::Result<TargetState> st = lockState(ctx, *resolved);
      gone = st && !st->exists;
    }
    if (gone) locks_->dropIfSame(lease);
  }
  cancel();
}

}  // namespace webdavgateway
