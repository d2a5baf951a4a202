/*
 * Answers the requests of a WebDAV share: Route refuses or normalizes a request, then hands it to
 * the overlay, the write handler, the lock table or the read helpers here. An Answer is filled in
 * place and returned; a file's content is not put in it, only the open file with a start and
 * length to stream. RouterState must outlive the Answers, because a slot held by an Answer is
 * given back to it. The order in Route matters: the host and login checks come before any path
 * work, and a slot is taken before a file is opened.
 */
#include "stream-tools/internal/webdavgateway/router.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/dav_locks.h"
#include "stream-tools/internal/webdavgateway/http_date.h"
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"
#include "stream-tools/internal/webdavgateway/numeric_range.h"
#include "stream-tools/internal/webdavgateway/propfind_body.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/write_handler.h"
#include "stream-tools/internal/webdavgateway/xml_text.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace webdavgateway {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kAllowReadOnly = "OPTIONS, GET, HEAD, PROPFIND";
constexpr std::string_view kAllowWritable =
    "OPTIONS, GET, HEAD, PROPFIND, PUT, MKCOL, COPY, MOVE, DELETE, LOCK, UNLOCK";
constexpr std::string_view kRealmReadOnly = "Basic realm=\"Tarnwick read-only\"";
constexpr std::string_view kRealmWritable = "Basic realm=\"Tarnwick read-write\"";
// Only exclusive write locks are advertised. The assertion below pins the length, so an edit that
// changes it must change the number too.
constexpr std::string_view kSupportedLock =
    "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
    "<D:write/></D:locktype></D:lockentry>";
static_assert(kSupportedLock.size() == 118);
constexpr auto kBodyDeadline = std::chrono::seconds(20);
constexpr int64_t kMetadataBodyCap = 1048576;
constexpr auto kMetadataBound = std::chrono::seconds(30);

constexpr std::string_view kTextMissing = "Remote-Eintrag ist nicht vorhanden.";
constexpr std::string_view kTextOpenDenied =
    "Zugriff verweigert: fehlende Leserechte, Verknüpfung oder nicht unterstützter Systemeintrag. "
    "Details im Dateidienst.";
constexpr std::string_view kTextFolderDenied =
    "Remote-Ordner kann nicht geöffnet werden: fehlende Rechte oder nicht unterstützter Eintrag. "
    "Details im Dateidienst.";

// Lengths first, then every byte, so the time does not tell where a difference lies.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return base::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

bool Authorized(const RouterState& s, const Request& req) {
  std::string_view auth = HeaderValue(req, "Authorization");
  constexpr std::string_view kBasic = "Basic ";
  if (auth.size() < kBasic.size()) return false;
  for (size_t i = 0; i < kBasic.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(auth[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i]))) {
      return false;
    }
  }
  std::optional<base::Bytes> decoded = base::Base64Decode(auth.substr(kBasic.size()));
  if (!decoded) return false;
  const std::string_view credentials = base::AsText(*decoded);
  // The first colon splits, so a password may hold colons itself: "ann:a:b" is user "ann" with
  // password "a:b".
  const size_t colon = credentials.find(':');
  // Without a colon the whole text may be a password sent alone: it is wiped all the same.
  bool ok = false;
  if (colon != std::string_view::npos) {
    // Both compared, so that the time taken does not say which one was wrong.
    const bool user = SameSecret(credentials.substr(0, colon), s.username);
    const bool pass = SameSecret(credentials.substr(colon + 1), s.password);
    ok = user && pass;
  }
  // credentials is a view into these bytes, so the wipe has to follow the comparisons.
  base::Wipe(*decoded);
  return ok;
}

// The URL path of the request target, decoded; nothing when it cannot be decoded.
std::optional<std::string> UrlPath(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  // The query goes before decoding, so an escaped question mark (%3F) stays part of the path.
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target.starts_with("http://")) {
    size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return std::nullopt;
  return PercentDecode(target);
}

// The ETags of an If-Match or If-None-Match list; "*" stands for itself.
std::vector<std::string_view> EtagList(std::string_view value) {
  // The views point into the caller's header value, so they must not outlive it. The value "a",
  // W/"b" gives two items, and empty items between commas are dropped.
  std::vector<std::string_view> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool StrongMatch(std::string_view list, std::string_view etag) {
  if (etag.starts_with("W/")) return false;
  for (std::string_view tag : EtagList(list)) {
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

// Ignores the weak mark on both sides: a listed W/"x" matches the ETag "x" here, but not in
// StrongMatch, which compares the tags byte for byte.
bool WeakMatch(std::string_view list, std::string_view etag) {
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  for (std::string_view tag : EtagList(list)) {
    if (tag == "*" || strip(tag) == strip(etag)) return true;
  }
  return false;
}

int64_t Seconds(const readonlyfs::Entry& e) { return e.modified ? e.modified->seconds : 0; }

bool IsRegular(const readonlyfs::Entry& e) {
  return !e.directory && !e.link && e.unsupported.empty();
}

// Maps an open or check failure onto the router's answers.
void AnswerFailure(Answer& a, const base::Error& err, bool folder) {
  if (base::Is(err, readonlyfs::ErrTimeout) || base::Is(err, base::ErrDeadlineExceeded)) {
    return Reply(a, http::status::gateway_timeout, readonlyfs::ErrTimeout.Message());
  }
  if (base::Is(err, readonlyfs::ErrNotFound) || base::Is(err, ErrNotExist)) {
    return Reply(a, http::status::not_found, kTextMissing);
  }
  if (folder && base::Is(err, readonlyfs::ErrDriveUnavailable)) {
    return Reply(a, http::status::forbidden, readonlyfs::ErrDriveUnavailable.Message());
  }
  Reply(a, http::status::forbidden, folder ? kTextFolderDenied : kTextOpenDenied);
}

// The prefix starts with a slash, which substr(1) drops, and is escaped as a single segment. With
// prefix "/My Drive", folder "a/b" becomes "/My%20Drive/a/b/" and the root "." becomes
// "/My%20Drive/".
std::string Href(const std::string& prefix, const std::string& rel, bool directory) {
  // The display name may hold spaces and non-ASCII letters: hrefs carry it escaped.
  std::string out = prefix.empty() ? "/" : "/" + EscapeSegment(prefix.substr(1)) + "/";
  if (rel != ".") {
    size_t start = 0;
    while (true) {
      size_t slash = rel.find('/', start);
      out += EscapeSegment(std::string_view(rel).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      out += '/';
      start = slash + 1;
    }
    if (directory) out += '/';
  }
  return out;
}

// A property listed for allprop and propname. files_only marks the names for which LiveValue
// returns nothing on a folder, and the two must agree: AppendResponse would turn the missing value
// into an empty element there.
struct LiveProperty {
  std::string_view name;
  bool files_only;
};
constexpr LiveProperty kLive[] = {
    {"resourcetype", false},  {"displayname", false},   {"getcontentlength", true},
    {"getcontenttype", true}, {"getetag", false},       {"getlastmodified", false},
    {"supportedlock", false}, {"lockdiscovery", false},
};

// The value of one live property, or nothing when the entry has no such property.
// `locks` is the lock table of a writable gateway, null for a read-only one; `rel` the entry's
// share-relative name.
std::optional<std::string> LiveValue(std::string_view name, const readonlyfs::Entry& e,
                                     const std::string& display, DavLocks* locks,
                                     const std::string& rel) {
  // Values are XML that AppendResponse inserts as it is, so plain text is escaped here. An empty
  // string still means the property exists and is reported with 200; nullopt puts a requested name
  // under 404.
  if (name == "resourcetype") return e.directory ? "<D:collection/>" : "";
  if (name == "displayname") return XmlEscape(display);
  if (name == "getetag") return XmlEscape(ETag(e));
  if (name == "getlastmodified") return HttpDate(e.modified);
  // A read-only gateway advertises no lock.
  if (name == "supportedlock") return locks ? std::string(kSupportedLock) : "";
  if (name == "lockdiscovery") return locks ? locks->discovery(rel) : "";
  if (e.directory) return std::nullopt;
  if (name == "getcontentlength") return std::to_string(e.size);
  if (name == "getcontenttype") return XmlEscape(ContentType(e));
  return std::nullopt;
}

// Adds one entry's response, sorting the properties into found and missing so that each group gets
// its own status. The D prefix must already be bound to DAV: by the caller's multistatus element.
void AppendResponse(std::string& xml, const std::string& href, const readonlyfs::Entry& e,
                    const std::string& display, const PropfindBody& body, DavLocks* locks,
                    const std::string& rel) {
  xml += "<D:response><D:href>" + XmlEscape(href) + "</D:href>";
  std::string found, missing;
  if (body.kind == PropfindBody::Kind::kProp) {
    int ns = 0;
    for (const PropertyName& p : body.props) {
      std::optional<std::string> value;
      // A name in another namespace leaves value unset and so ends up under 404.
      if (p.space == "DAV:") value = LiveValue(p.local, e, display, locks, rel);
      std::string open, close;
      if (p.space == "DAV:") {
        open = "D:" + p.local;
      } else if (p.space.empty()) {
        open = p.local + " xmlns=\"\"";
        close = p.local;
      } else {
        // Foreign names get numbered prefixes declared on the element itself: "color" in "urn:z"
        // is written as ns0:color with xmlns:ns0="urn:z", and the next foreign name uses ns1.
        std::string tag = "ns" + std::to_string(ns++);
        open = tag + ":" + p.local + " xmlns:" + tag + "=\"" + XmlEscape(p.space) + "\"";
        close = tag + ":" + p.local;
      }
      if (close.empty()) close = open;
      std::string element = value && !value->empty()
                                ? "<" + open + ">" + *value + "</" + close + ">"
                                : "<" + open + "/>";
      (value ? found : missing) += element;
    }
  } else {
    for (const LiveProperty& live : kLive) {
      if (live.files_only && e.directory) continue;
      std::string tag = "D:" + std::string(live.name);
      if (body.kind == PropfindBody::Kind::kPropName) {
        found += "<" + tag + "/>";
        continue;
      }
      std::string value = LiveValue(live.name, e, display, locks, rel).value_or("");
      found += value.empty() ? "<" + tag + "/>" : "<" + tag + ">" + value + "</" + tag + ">";
    }
  }
  // When a request names no properties, both strings are empty and an empty 200 block is still
  // written, so the response has at least one propstat.
  if (!found.empty() || missing.empty()) {
    xml += "<D:propstat><D:prop>" + found +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    xml += "<D:propstat><D:prop>" + missing +
           "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  xml += "</D:response>";
}

std::string LastElement(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

void ServePropfind(RouterState& s, const base::Context& ctx, const Request& req,
                   const std::string& path, const std::string& rel, bool depth_one, Answer& a) {
  base::Result<PropfindBody> body = ParsePropfindBody(req.body());
  if (!body) return Reply(a, http::status::bad_request, "invalid propfind request body");
  EntryTable entries;
  base::Result<std::unique_ptr<RemoteFile>> file = s.fs->OpenFile(ctx, path, true, &entries);
  if (!file) return AnswerFailure(a, file.error(), true);
  const readonlyfs::Entry& self = (*file)->entry();
  a.metadata_size = self.size;
  std::string root_display = s.prefix.empty() ? "" : s.prefix.substr(1);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  AppendResponse(xml, Href(s.prefix, rel, self.directory), self,
                 rel == "." ? root_display : LastElement(rel), *body, s.locks, rel);
  if (depth_one && self.directory) {
    base::Result<std::vector<readonlyfs::Entry>> children = (*file)->Readdir(0);
    // If the listing fails, the text built so far is dropped: the response body is set only at the
    // end, so no partial 207 goes out.
    if (!children) return AnswerFailure(a, children.error(), true);
    for (const readonlyfs::Entry& child : *children) {
      // At the root the child's name is its whole relative name; otherwise it is joined, as "a"
      // and "b" to "a/b".
      std::string child_rel = rel == "." ? child.name : rel + "/" + child.name;
      AppendResponse(xml, Href(s.prefix, child_rel, child.directory), child, child.name, *body,
                     s.locks, child_rel);
    }
  }
  xml += "</D:multistatus>";
  a.res.result(http::status::multi_status);
  a.res.set(http::field::content_type, "text/xml; charset=utf-8");
  a.res.body() = std::move(xml);
  a.res.prepare_payload();
}

// Answers GET and HEAD alike: validators first, then the conditions, then the range. On success
// the file moves into the Answer for streaming; on an early return it is destroyed with the
// unique_ptr.
void ServeFile(const Request& req, std::unique_ptr<RemoteFile> file, bool head, Answer& a) {
  const readonlyfs::Entry& e = file->entry();
  if (e.directory) {
    a.res.set(http::field::allow, kAllowReadOnly);
    return Reply(a, http::status::method_not_allowed, "method not allowed");
  }
  std::string etag = ETag(e);
  // Set before the conditions are tested, so a 304 carries them too.
  a.res.set(http::field::etag, etag);
  a.res.set(http::field::last_modified, HttpDate(e.modified));
  a.res.set(http::field::accept_ranges, "bytes");
  int64_t mtime = Seconds(e);
  // An ETag condition displaces its date condition: If-Unmodified-Since is read only without
  // If-Match, and If-Modified-Since only without If-None-Match.
  if (HasHeaderValue(req, "If-Match")) {
    if (!StrongMatch(HeaderValue(req, "If-Match"), etag)) {
      return Reply(a, http::status::precondition_failed, "precondition failed");
    }
  } else if (std::optional<int64_t> since =
                 ParseHttpDate(HeaderValue(req, "If-Unmodified-Since"))) {
    if (mtime > *since) return Reply(a, http::status::precondition_failed, "precondition failed");
  }
  bool not_modified = false;
  if (HasHeaderValue(req, "If-None-Match")) {
    not_modified = WeakMatch(HeaderValue(req, "If-None-Match"), etag);
  } else if (std::optional<int64_t> since = ParseHttpDate(HeaderValue(req, "If-Modified-Since"))) {
    not_modified = mtime <= *since;
  }
  if (not_modified) {
    a.res.result(http::status::not_modified);
    a.res.erase(http::field::content_type);
    return;
  }
  a.res.set(http::field::content_type, ContentType(e));
  int64_t first = 0;
  int64_t length = e.size;
  a.res.result(http::status::ok);
  if (HasHeaderValue(req, "Range")) {
    bool range_applies = true;
    // A value that opens with a quote or W/ is an ETag and needs a strong match; anything else is
    // read as a date, and an unreadable date does not hold. When the condition fails, the Range
    // header is not parsed.
    if (HasHeaderValue(req, "If-Range")) {
      std::string_view cond = HeaderValue(req, "If-Range");
      if (cond.starts_with('"') || cond.starts_with("W/")) {
        range_applies = cond == etag && !etag.starts_with("W/");
      } else {
        std::optional<int64_t> date = ParseHttpDate(cond);
        range_applies = date && mtime <= *date;
      }
    }
    RangeRequest r = range_applies ? ParseRange(HeaderValue(req, "Range"), e.size) : RangeRequest{};
    if (r.kind == RangeRequest::Kind::kUnsatisfiable) {
      a.res.set(http::field::content_range, "bytes */" + std::to_string(e.size));
      return Reply(a, http::status::range_not_satisfiable, "range not satisfiable");
    }
    // Several ranges are answered with the whole representation, as the standard allows.
    if (r.kind == RangeRequest::Kind::kRanges && r.ranges.size() == 1) {
      // Both ends are inclusive, hence the + 1: bytes 100 to 199 of 1000 give length 100 and
      // "bytes 100-199/1000".
      first = r.ranges[0].first;
      length = r.ranges[0].last - first + 1;
      a.res.result(http::status::partial_content);
      a.res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                std::to_string(r.ranges[0].last) + "/" +
                                                std::to_string(e.size));
    }
  }
  // Set by hand, because the content is streamed later and is not in the response body.
  a.res.content_length(length);
  a.head_only = head;
  if (first > 0) {
    if (base::Result<int64_t> pos = file->Seek(first, 0); !pos) {
      return Reply(a, http::status::internal_server_error, "seek failed");
    }
  }
  a.stream_first = first;
  a.stream_length = length;
  a.file = std::move(file);
}

}  // namespace

// Tells which methods Route passes to the write handler or lock table when the gateway is
// writable. PROPFIND is left out: its body is read whole from req.body().
bool StreamsBody(http::verb method) {
  switch (method) {
    case http::verb::put:
    case http::verb::mkcol:
    case http::verb::copy:
    case http::verb::move:
    case http::verb::delete_:
    case http::verb::lock:
    case http::verb::unlock:
      return true;
    default:
      return false;
  }
}

namespace {

// Takes a request slot without waiting; false (and 503 "busy" answered) when none is free.
bool TakeSlot(RouterState& s, Answer& a) {
  if (!s.slots.TryTake()) {
    Reply(a, http::status::service_unavailable, "busy");
    return false;
  }
  // The pointer is null, yet shared_ptr still runs its deleter, so the slot returns when the last
  // copy of it goes. The deleter refers to s, which must live that long.
  a.slot = std::shared_ptr<void>(nullptr, [&s](void*) { s.slots.Give(); });
  return true;
}

// A PUT or DELETE of a Finder presentation file, kept in the overlay instead of the share.
void ServeMetadata(RouterState& s, const base::Context& ctx, const Request& req, BodyReader& body,
                   const std::string& path, Answer& a) {
  std::optional<std::string> rel = relative(path);
  if (!rel) return Reply(a, http::status::bad_request, "invalid metadata path");
  if (!TakeSlot(s, a)) return;
  // Declared outside the block so that it lives until the overlay change below is done, not just
  // through the checks.
  DavLocks::Acquired held;
  if (s.write) {
    base::Result<std::string> name = s.write->resolve(ctx, path);
    if (!name) return s.write->failure(a, name.error());
    held = s.locks->acquire(ctx, *s.write, req, {*name}, s.address, s.prefix);
    if (held.status != 0) {
      a.reason = "dav-if-or-lock";
      return ReplyEmpty(a, static_cast<http::status>(held.status));
    }
    // Read only after the acquire, so the conditions are tested against the state seen under it.
    // conditionFailure gives an empty string when they pass.
    base::Result<TargetState> st = s.write->lockState(ctx, *name);
    if (!st) return s.write->failure(a, st.error());
    if (std::string failed = WriteHandler::conditionFailure(req, *st); !failed.empty()) {
      a.reason = failed;
      return ReplyEmpty(a, http::status::precondition_failed);
    }
  }
  if (req.method() == http::verb::delete_) {
    if (!s.overlay->Delete(*rel))
      return Reply(a, http::status::forbidden, "metadata cleanup rejected");
    // The lock table hears of the removal only after the overlay has accepted the delete.
    if (s.locks) s.locks->removed(*rel);
    return ReplyEmpty(a, http::status::no_content);
  }
  CappedBodyReader capped(body, kMetadataBodyCap);
  if (!s.overlay->Put(ctx, *rel, capped)) {
    return Reply(a, http::status::forbidden, "metadata overlay rejected this write");
  }
  ReplyEmpty(a, http::status::created);
}

}  // namespace

// Each check answers and returns at once, so a later step can rely on the earlier ones. A writable
// gateway must have both s.write and s.locks set, as the lock route uses the table without testing
// it. body_over_cap is looked at only for GET, HEAD and PROPFIND, after the slot is taken.
Answer Route(RouterState& s, const base::Context& request_ctx, const Request& req, BodyReader& body,
             bool body_over_cap) {
  Answer a;
  a.res.version(req.version());
  a.res.keep_alive(req.keep_alive());
  std::string method(req.method_string());
  std::string raw_path(req.target().data(), req.target().size());
  if (size_t q = raw_path.find('?'); q != std::string::npos) raw_path.resize(q);
  // Called ahead of the login check, so refused requests are reported too. It gets the path
  // undecoded and without its query.
  if (s.observeRequest) {
    s.observeRequest(method, raw_path, std::string(HeaderValue(req, "Depth")));
  }
  a.res.set(http::field::cache_control, "no-store");

  // Host must equal the gateway's address exactly. An Origin header is refused whatever its value,
  // as browsers attach it to cross-origin requests.
  if (HeaderValue(req, "Host") != s.address || HasHeaderValue(req, "Origin") ||
      HeaderValue(req, "Sec-Fetch-Site") == "cross-site") {
    Reply(a, http::status::forbidden, "local client required");
    return a;
  }
  const bool writable = s.write != nullptr;
  if (!Authorized(s, req)) {
    a.res.set(http::field::www_authenticate, writable ? kRealmWritable : kRealmReadOnly);
    Reply(a, http::status::unauthorized, "unauthorized");
    return a;
  }
  if (writable) {
    // The deadline is set only for an announced body; chunked requests carry no length, so
    // Transfer-Encoding counts as an announcement.
    bool has_body =
        HasHeaderValue(req, "Transfer-Encoding") ||
        (HasHeaderValue(req, "Content-Length") && HeaderValue(req, "Content-Length") != "0");
    if (has_body) body.SetReadTimeout(kBodyDeadline);
  }
  std::optional<std::string> url_path = UrlPath(req);
  if (!url_path) {
    Reply(a, http::status::bad_request, "invalid path");
    return a;
  }
  std::string path = *url_path;
  if (!s.prefix.empty()) {
    // The slash in the second test keeps a sibling out: with prefix "/Share", "/Share2" gets 404,
    // "/Share/a" becomes "/a", and "/Share" becomes an empty path, which relative() maps to the
    // root.
    if (path != s.prefix && !path.starts_with(s.prefix + "/")) {
      Reply(a, http::status::not_found, "404 page not found");
      return a;
    }
    path = path.substr(s.prefix.size());
  }
  // With this option on, a matching client is refused a range whose last byte lies past the file.
  // For 1000 bytes, "bytes=0-1000" gets 416, while "bytes=0-999" goes on as usual. Both ends must
  // be present, so open-ended ranges are left alone.
  if (s.options->DevelopmentRejectOverlongRange && method == "GET" &&
      HeaderValue(req, "User-Agent").starts_with("WebDAVFS/") && !HasHeaderValue(req, "If-Range")) {
    NumericRange r = diagnosticNumericRange(HeaderValue(req, "Range"), "bytes=");
    if (r.start >= 0 && r.end >= 0) {
      base::Result<readonlyfs::Entry> e = s.fs->Stat(request_ctx, path, nullptr);
      if (e && IsRegular(*e) && r.start < e->size && r.end >= e->size) {
        a.res.set(http::field::content_range, "bytes */" + std::to_string(e->size));
        a.reason = "experimental-overlong-416";
        Reply(a, http::status::range_not_satisfiable, "range exceeds representation");
        return a;
      }
    }
  }
  const http::verb verb = req.method();
  // Comes ahead of the write route, so a matching name goes to the overlay and not to the write
  // handler's serve. It needs only an overlay, not a writable gateway.
  if (s.overlay && (verb == http::verb::put || verb == http::verb::delete_) && metadataName(path)) {
    ServeMetadata(s, request_ctx, req, body, path, a);
    return a;
  }
  if (writable && StreamsBody(verb)) {
    if (!TakeSlot(s, a)) return a;
    if (verb == http::verb::lock || verb == http::verb::unlock) {
      s.locks->serve(request_ctx, a, req, body, *s.write, path, s.address, s.prefix);
    } else {
      s.write->serve(request_ctx, a, req, body, path, s.address, s.prefix);
    }
    return a;
  }
  const std::string_view allow = writable ? kAllowWritable : kAllowReadOnly;
  bool get = method == "GET", head = method == "HEAD", propfind = method == "PROPFIND";
  if (!get && !head && !propfind && method != "OPTIONS") {
    a.res.set(http::field::allow, allow);
    Reply(a, http::status::forbidden, "Das Remote-Laufwerk ist schreibgeschützt.");
    return a;
  }
  if (method == "OPTIONS") {
    a.res.set(http::field::allow, allow);
    // Class 2 stands for locking, so it is announced only by a writable gateway.
    a.res.set("DAV", writable ? "1, 2" : "1");
    a.res.result(http::status::ok);
    a.res.prepare_payload();
    return a;
  }
  std::string_view depth = HeaderValue(req, "Depth");
  // A missing Depth means infinity in WebDAV, so it is refused like any value other than 0 or 1.
  if (propfind && (!HasHeaderValue(req, "Depth") || (depth != "0" && depth != "1"))) {
    Reply(a, http::status::forbidden, "bounded directory depth required");
    return a;
  }
  // GET and HEAD pass the path on without relative(), so a NUL decoded from %00 is stopped here
  // for all three methods.
  if (url_path->find('\0') != std::string::npos) {
    Reply(a, http::status::bad_request, "invalid path");
    return a;
  }
  if (!TakeSlot(s, a)) return a;
  if (body_over_cap) {
    Reply(a, http::status::payload_too_large, "request body too large");
    return a;
  }
  base::Context ctx = request_ctx;
  base::CancelFunc cancel_bound;
  // Lookups get a time limit; GET keeps the request's own context, as a large file may stream for
  // longer than 30 seconds.
  if (head || propfind)
    std::tie(ctx, cancel_bound) = continuous::WithTimeout(s.fs->clock(), ctx, kMetadataBound);
  // Cancels the bound on each way out. It is declared after cancel_bound, so it is destroyed first
  // and its reference is still valid; for GET the function is empty and nothing runs.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel_bound};

  if (get || head) {
    base::Result<std::unique_ptr<RemoteFile>> file = s.fs->OpenFile(ctx, path, false, nullptr);
    if (!file) {
      AnswerFailure(a, file.error(), false);
      return a;
    }
    ServeFile(req, std::move(*file), head, a);
    return a;
  }
  std::optional<std::string> rel = relative(path);
  if (!rel) {
    Reply(a, http::status::forbidden, "Ungültiger Remote-Pfad.");
    return a;
  }
  if (base::Status ok = s.fs->backend()->Check(ctx, *rel); !ok) {
    // The report comes first so that the warning sees the share's own failure.
    s.fs->failure(ctx, ok.error());
    // An expired context wins over the share's error, which may be no more than a result of it, so
    // the client gets 504 rather than 403 or 404.
    bool deadline = ctx.Err() && base::Is(*ctx.Err(), base::ErrDeadlineExceeded);
    AnswerFailure(a, deadline ? readonlyfs::ErrTimeout : ok.error(), true);
    return a;
  }
  ServePropfind(s, ctx, req, path, *rel, depth == "1", a);
  return a;
}

}  // namespace webdavgateway
