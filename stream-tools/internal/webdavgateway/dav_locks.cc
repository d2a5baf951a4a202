/*
 * Keeps a table of leases and of names in use by running operations, and answers LOCK and UNLOCK
 * from it. An operation calls acquire, which checks the If header and conflicting leases, then
 * marks its names busy until the returned LockRelease runs. The mutex mu_ guards both tables, and
 * the share is queried or changed only while it is not held; this is why If handling is split into
 * prepareDAVIf before locking and evaluate under the lock. Names are compared in NFC form, so two
 * spellings of one name meet the same lease.
 */
#include "stream-tools/internal/webdavgateway/dav_locks.h"

#include "base/encoding.h"
#include "stream-tools/internal/webdavgateway/lock_body.h"
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/unicode.h"
#include "stream-tools/internal/webdavgateway/xml_text.h"
#include "stream-tools/internal/writefs/errors.h"

namespace webdavgateway {

namespace http = boost::beast::http;

namespace {

// A longer LOCK body ends in 400.
constexpr size_t kMaxLockBody = 65536;

// True for an empty text too; serveLock takes a blank body as a refresh.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

// True when `a` is `b` or a folder above it: "a" covers "a/b" but not "ab", and "." covers
// everything. It works in one direction, so callers that look for any overlap ask both ways.
bool covers(std::string_view a, std::string_view b) {
  return a == b || a == "." || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

// The state lives on the heap because a once_flag cannot be moved; moving the handle moves just
// the pointer.
LockRelease::LockRelease(std::function<void()> f) : state_(std::make_unique<State>()) {
  state_->f = std::move(f);
}

// Runs the release held so far before taking over the other, or its names would stay busy.
LockRelease& LockRelease::operator=(LockRelease&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Releases on every way out of the caller's scope, early returns included.
LockRelease::~LockRelease() { (*this)(); }

// Does nothing on a moved-from handle. The once_flag lets an explicit call and the later
// destructor run the function a single time.
void LockRelease::operator()() {
  if (!state_) return;
  std::call_once(state_->once, [this] {
    if (state_->f) state_->f();
  });
}

// Null arguments select the system clock and random source. A random source passed in is kept by
// pointer and must outlive the table.
DavLocks::DavLocks(continuous::WallClock* clock, base::RandomSource* random)
    : clock_(clock ? *clock : continuous::SystemWallClock()),
      random_(random ? random : &base::SystemRandom()) {}

// A lease of depth 0 holds for its own name alone, a deep one also for everything beneath it.
bool DavLocks::applies(const Lease& lease, std::string_view name) const {
  return lease.name == name || (lease.deep && covers(lease.name, name));
}

// Drops leases whose time is up; the caller holds mu_. A lease ends at the very moment `expires`
// is reached, but stays while an operation counts on it through `active`.
void DavLocks::purge() {
  auto now = clock_.Now();
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.active == 0 && !(now < it->second.expires)) {
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string DavLocks::lockXML(const Lease& lease) const {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(lease.expires - clock_.Now()).count();
  // Whole seconds are cut off, and an active lease may be past its end: 0.4 s left would read as
  // 0, so 1 is reported.
  if (left < 1) left = 1;
  return "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype><D:lockscope>"
         "<D:exclusive/></D:lockscope><D:depth>" +
         std::string(lease.deep ? "infinity" : "0") + "</D:depth><D:owner>" +
         XmlEscape(lease.owner) + "</D:owner><D:timeout>Second-" + std::to_string(left) +
         "</D:timeout><D:locktoken><D:href>" + XmlEscape(lease.token) +
         "</D:href></D:locktoken><D:lockroot><D:href>" + XmlEscape(lease.href) +
         "</D:href></D:lockroot></D:activelock>";
}

// Maps the resource tag of an If group to a name in the share. Tags of another scheme, host or
// prefix are refused.
base::Result<std::string> DavLocks::taggedLockName(const base::Context& ctx,
                                                   const LockTarget& share,
                                                   std::string_view tag, const std::string& address,
                                                   const std::string& prefix) {
  size_t sep = tag.find("://");
  if (sep != 4) return base::Fail(writefs::ErrUnsafePath);
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(tag[i])) != "http"[i]) {
      return base::Fail(writefs::ErrUnsafePath);
    }
  }
  std::string_view rest = tag.substr(7);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority != address || rest.find_first_of("?#") != std::string_view::npos) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  // "http://host" without a path names the root, as "http://host/" does.
  std::optional<std::string> path =
      PercentDecode(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  if (!path) return base::Fail(writefs::ErrUnsafePath);
  if (!prefix.empty()) {
    // With the prefix "/dav", "/dav/a" becomes "/a", while "/davx" is refused because a slash must
    // follow.
    if (*path != prefix && !path->starts_with(prefix + "/")) {
      return base::Fail(writefs::ErrUnsafePath);
    }
    *path = path->substr(prefix.size());
  }
  // The root is answered here without asking the share to resolve it.
  if (relative(*path) == ".") return std::string(".");
  return share.resolve(ctx, *path);
}

// Does the part of the If header that may query the share, before mu_ is taken. Gives the status
// to answer with, or one evaluation per group for evaluate. Untagged lists apply to
// `default_name`.
DavLocks::Prepared DavLocks::prepareDAVIf(const base::Context& ctx, const LockTarget& share,
                                          const Request& req, const std::string& default_name,
                                          const std::string& address, const std::string& prefix) {
  std::optional<std::vector<DavIfGroup>> groups = parseDAVIf(HeaderValue(req, "If"));
  if (!groups) return 400;
  std::vector<Evaluation> out;
  for (DavIfGroup& g : *groups) {
    std::string name = default_name;
    if (!g.tag.empty()) {
      base::Result<std::string> tagged = taggedLockName(ctx, share, g.tag, address, prefix);
      if (!tagged) return 400;
      name = *tagged;
    }
    Evaluation e;
    // The NFC form is for the lease table; the share is asked with the name as resolved.
    e.name = ToNFC(name);
    bool etag = false;
    for (const auto& list : g.lists) {
      for (const DavCondition& c : list) etag = etag || c.etag;
    }
    // The state is fetched only if some condition compares an entity tag.
    if (etag) {
      base::Result<TargetState> st = share.lockState(ctx, name);
      if (!st) return 403;
      e.exists = st->exists;
      e.version = st->entry.version;
    }
    e.lists = std::move(g.lists);
    out.push_back(std::move(e));
  }
  return out;
}

// Decides the prepared groups against the leases; the caller holds mu_ and has purged, so expired
// tokens are unknown. Every group needs one list whose conditions all hold. Returns the tokens of
// the lists that held, an empty set for no groups, or nothing on failure.
std::optional<std::set<std::string>> DavLocks::evaluate(
    const std::vector<Evaluation>& evaluations) const {
  std::set<std::string> submitted;
  for (const Evaluation& e : evaluations) {
    bool satisfied_any = false;
    for (const auto& list : e.lists) {
      bool satisfied = true;
      // Collected per list, so a token in a list that fails later is not submitted, even when
      // another list satisfies the group.
      std::vector<std::string> tokens;
      for (const DavCondition& c : list) {
        bool truth;
        if (c.etag) {
          std::string_view v = c.value;
          // A weak tag compares like a strong one: W/"v1" matches version v1.
          if (v.starts_with("W/")) v.remove_prefix(2);
          truth = e.exists && v == "\"" + e.version + "\"";
        } else {
          auto it = leases_.find(c.value);
          // A token is true only for a lease that reaches this name, not for any lease in the
          // table.
          truth = it != leases_.end() && applies(it->second, e.name);
        }
        if (c.negated) {
          // A negated token proves that a lease is not held, so it is never submitted.
          truth = !truth;
        } else if (truth && !c.etag) {
          tokens.push_back(c.value);
        }
        if (!truth) {
          satisfied = false;
          break;
        }
      }
      if (satisfied) {
        satisfied_any = true;
        submitted.insert(tokens.begin(), tokens.end());
      }
    }
    if (!satisfied_any) return std::nullopt;
  }
  return submitted;
}

// Reserves `names` for one operation, or sets the status to refuse it with. The caller keeps
// `release` until its work is done, and this table must outlive it, since the release refers back
// to it. Untagged If lists are judged against the first name.
DavLocks::Acquired DavLocks::acquire(const base::Context& ctx, const LockTarget& share,
                                     const Request& req, const std::vector<std::string>& names,
                                     const std::string& address, const std::string& prefix) {
  Acquired out;
  if (names.empty()) {
    out.status = 400;
    return out;
  }
  Prepared prepared = prepareDAVIf(ctx, share, req, names.front(), address, prefix);
  if (const int* status = std::get_if<int>(&prepared)) {
    out.status = *status;
    return out;
  }
  const auto& evaluations = std::get<std::vector<Evaluation>>(prepared);
  std::vector<std::string> normal;
  for (const std::string& n : names) normal.push_back(ToNFC(n));
  const bool has_if = HasHeaderValue(req, "If");

  // Checks and reservation share one critical section, so two operations cannot both find a name
  // free.
  std::lock_guard lock(mu_);
  purge();
  if (closed_) {
    out.status = 503;
    return out;
  }
  std::optional<std::set<std::string>> submitted = evaluate(evaluations);
  if (!submitted) {
    out.status = 412;
    return out;
  }
  for (const auto& [op, busy_names] : busy_) {
    for (const std::string& b : busy_names) {
      for (const std::string& n : normal) {
        // Overlap counts both ways: work on "a" blocks "a/b", and work on "a/b" blocks "a".
        if (covers(n, b) || covers(b, n)) {
          out.status = 423;
          return out;
        }
      }
    }
  }
  std::vector<std::string> held;
  for (const auto& [token, lease] : leases_) {
    bool conflict = false;
    for (const std::string& n : normal) {
      // A lease matters if it lies at or below a name, or reaches the name from above. A depth 0
      // lease on "a" does not hinder "a/b".
      if (covers(n, lease.name) || applies(lease, n)) conflict = true;
    }
    if (!conflict) continue;
    if (submitted->contains(token)) {
      held.push_back(token);
    } else {
      // With an If header the client stated a condition that did not suffice, hence 412; without
      // one the name is simply locked.
      out.status = has_if ? 412 : 423;
      return out;
    }
  }
  // A fresh number per operation lets the release erase exactly its own entry.
  uint64_t op = ++next_;
  busy_[op] = normal;
  // Keeps these leases from expiring or being unlocked while the operation runs.
  for (const std::string& token : held) ++leases_[token].active;
  out.release = LockRelease([this, op, held] {
    std::lock_guard lock(mu_);
    busy_.erase(op);
    for (const std::string& token : held) {
      // Looked up again because removed or close may have erased the lease meanwhile.
      auto it = leases_.find(token);
      if (it != leases_.end()) --it->second.active;
    }
    // Leases that ran out during the operation can go now.
    purge();
  });
  return out;
}

// Answers UNLOCK here and hands any other method to serveLock.
void DavLocks::serve(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
                     const LockTarget& share, const std::string& path,
                     const std::string& address, const std::string& prefix) {
  std::optional<std::string> rel = relative(path);
  if (!rel) return ReplyEmpty(a, http::status::bad_request);
  std::string resolved = ".";
  if (*rel != ".") {
    base::Result<std::string> r = share.resolve(ctx, path);
    if (!r) return share.failure(a, r.error());
    resolved = *r;
  }
  const std::string lock_name = ToNFC(resolved);
  std::string target(req.target().data(), req.target().size());
  if (size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  if (target.starts_with("http://")) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  // Decoding and escaping again gives one spelling of the address whatever the client escaped.
  std::string href = "http://" + address + EscapePath(PercentDecode(target).value_or(target));

  if (req.method() == http::verb::unlock) {
    std::string_view token = HeaderValue(req, "Lock-Token");
    if (token.size() <= 2 || !token.starts_with('<') || !token.ends_with('>')) {
      return ReplyEmpty(a, http::status::bad_request);
    }
    token = token.substr(1, token.size() - 2);
    std::lock_guard lock(mu_);
    purge();
    auto it = leases_.find(token);
    // The request must name the lock's own root; a path beneath a deep lock gets 409.
    if (it == leases_.end() || it->second.name != lock_name) {
      return ReplyEmpty(a, http::status::conflict);
    }
    // A running operation still relies on the lease.
    if (it->second.active > 0) return ReplyEmpty(a, http::status::locked);
    leases_.erase(it);
    return ReplyEmpty(a, http::status::no_content);
  }
  serveLock(ctx, a, req, body, share, resolved, lock_name, href, address, prefix);
}

// A blank body refreshes the lease named in the If header, any other body asks for a new one. A
// new lease enters the table before a missing target is created, and is taken out again if
// creation fails.
void DavLocks::serveLock(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
                         const LockTarget& share, const std::string& resolved,
                         const std::string& lock_name, const std::string& href,
                         const std::string& address, const std::string& prefix) {
  std::optional<std::string_view> timeout_header;
  if (HasHeaderValue(req, "Timeout")) timeout_header = HeaderValue(req, "Timeout");
  std::optional<std::chrono::seconds> timeout = lockTimeout(timeout_header);
  if (!timeout) return ReplyEmpty(a, http::status::bad_request);

  std::string text;
  {
    CappedBodyReader capped(body, kMaxLockBody);
    std::vector<uint8_t> buf(16384);
    while (true) {
      std::optional<base::Error> failure;
      size_t n = readWriteChunk(capped, base::MutableByteSpan(buf.data(), buf.size()), failure);
      // Appended before the failure is looked at, because the last bytes arrive together with the
      // end of the body.
      text.append(reinterpret_cast<const char*>(buf.data()), n);
      if (!failure) continue;
      if (base::Is(*failure, base::ErrEOF)) break;
      return ReplyEmpty(a, http::status::bad_request);
    }
  }
  auto answer_with = [&](const std::string& activelock, http::status status) {
    a.res.result(status);
    a.res.set(http::field::content_type, "application/xml; charset=utf-8");
    a.res.body() = "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                   activelock + "</D:lockdiscovery></D:prop>";
    a.res.prepare_payload();
  };

  if (Blank(text)) {
    std::optional<std::vector<DavIfGroup>> groups = parseDAVIf(HeaderValue(req, "If"));
    // A refresh must name exactly one lease: one group, one list, one token that is not negated.
    if (!groups || groups->size() != 1 || (*groups)[0].lists.size() != 1 ||
        (*groups)[0].lists[0].size() != 1 || (*groups)[0].lists[0][0].etag ||
        (*groups)[0].lists[0][0].negated) {
      return ReplyEmpty(a, http::status::bad_request);
    }
    const DavIfGroup& g = (*groups)[0];
    if (!g.tag.empty()) {
      base::Result<std::string> tagged = taggedLockName(ctx, share, g.tag, address, prefix);
      if (!tagged || ToNFC(*tagged) != lock_name) return ReplyEmpty(a, http::status::bad_request);
    }
    std::string activelock;
    {
      std::lock_guard lock(mu_);
      purge();
      auto it = leases_.find(g.lists[0][0].value);
      if (it == leases_.end() || it->second.name != lock_name) {
        return ReplyEmpty(a, http::status::precondition_failed);
      }
      // The time counts from now and replaces what was left, so a refresh can also shorten a
      // lease.
      it->second.expires = clock_.Now() + *timeout;
      activelock = lockXML(it->second);
    }
    return answer_with(activelock, http::status::ok);
  }

  base::Result<LockInfo> info = ParseLockBody(text);
  if (!info) return ReplyEmpty(a, http::status::bad_request);
  // Without a Depth header the lock is deep.
  bool deep = true;
  if (HasHeaderValue(req, "Depth")) {
    std::string_view depth = HeaderValue(req, "Depth");
    if (depth == "0") {
      deep = false;
    } else if (depth != "infinity") {
      return ReplyEmpty(a, http::status::bad_request);
    }
  }
  base::Result<TargetState> st = share.lockState(ctx, resolved);
  if (!st) return share.failure(a, st.error());
  if (!share.preconditionFailure(req, *st).empty()) {
    return ReplyEmpty(a, http::status::precondition_failed);
  }
  Prepared prepared = prepareDAVIf(ctx, share, req, resolved, address, prefix);
  if (const int* status = std::get_if<int>(&prepared)) {
    return ReplyEmpty(a, static_cast<http::status>(*status));
  }

  // Lease creation.
  uint8_t random[32];
  if (!random_->Fill(base::MutableByteSpan(random, sizeof random))) {
    return ReplyEmpty(a, http::status::internal_server_error);
  }
  // 32 random bytes give 64 hexadecimal digits.
  const std::string token = "opaquelocktoken:" + base::HexEncode(base::ByteSpan(random, 32));
  {
    std::lock_guard lock(mu_);
    purge();
    if (closed_) return ReplyEmpty(a, http::status::service_unavailable);
    // Only the outcome counts here: a submitted token does not excuse a conflict with an existing
    // lease below.
    if (!evaluate(std::get<std::vector<Evaluation>>(prepared))) {
      return ReplyEmpty(a, http::status::precondition_failed);
    }
    for (const auto& [t, lease] : leases_) {
      if (lease.name == lock_name || (deep && covers(lock_name, lease.name)) ||
          (lease.deep && covers(lease.name, lock_name))) {
        return ReplyEmpty(a, http::status::locked);
      }
    }
    for (const auto& [op, busy_names] : busy_) {
      for (const std::string& b : busy_names) {
        // An operation above the name always conflicts, one beneath it only if the new lock is
        // deep.
        if (b == lock_name || (deep && covers(lock_name, b)) || covers(b, lock_name)) {
          return ReplyEmpty(a, http::status::locked);
        }
      }
    }
    // Expired leases were purged above and do not use up places.
    if (leases_.size() >= kMaxLeases) return ReplyEmpty(a, http::status::insufficient_storage);
    Lease lease;
    lease.token = token;
    lease.name = lock_name;
    lease.href = href;
    lease.owner = info->owner;
    lease.deep = deep;
    lease.expires = clock_.Now() + *timeout;
    // Holds the lease against expiry and UNLOCK while the target is created without mu_.
    lease.active = 1;
    lease.serial = ++serial_;
    leases_[token] = std::move(lease);
  }
  bool success = false;
  // Ends that hold, and drops the lease too unless `success` was set. It takes mu_ itself, so it
  // must be called without the lock.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    auto it = leases_.find(token);
    if (it != leases_.end()) {
      --it->second.active;
      if (!success) leases_.erase(it);
    }
    purge();
  };
  bool created = false;
  // Locking a name that does not exist creates it empty, in the overlay for metadata names if
  // there is one, otherwise in the share.
  if (!st->exists) {
    base::Status made = base::Ok();
    if (share.overlay() && metadataName(resolved)) {
      std::string empty;
      StringBodyReader nothing(empty);
      made = share.overlay()->Put(ctx, resolved, nothing);
    } else {
      made = share.createEmpty(ctx, resolved);
    }
    if (!made) {
      finish();
      return share.failure(a, made.error());
    }
    created = true;
  }
  // Written before finish runs, whose purge may drop a lease that ran out during creation.
  std::string activelock;
  {
    // The table may have been closed meanwhile; the answer then carries no activelock.
    std::lock_guard lock(mu_);
    auto it = leases_.find(token);
    if (it != leases_.end()) activelock = lockXML(it->second);
  }
  // Must come before finish, which would otherwise erase the new lease.
  success = true;
  finish();
  a.res.set("Lock-Token", "<" + token + ">");
  answer_with(activelock, created ? http::status::created : http::status::ok);
}

// Joins the XML of each lease that applies to `name`, deep ones from above included; empty if
// there is none.
std::string DavLocks::discovery(std::string_view name) {
  std::string n = ToNFC(name);
  std::lock_guard lock(mu_);
  purge();
  std::string out;
  for (const auto& [token, lease] : leases_) {
    if (applies(lease, n)) out += lockXML(lease);
  }
  return out;
}

// Erases leases at and below `name`, even active ones; releases still to come tolerate that. A
// deep lease on a folder above stays.
void DavLocks::removed(std::string_view name) {
  std::string n = ToNFC(name);
  std::lock_guard lock(mu_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (covers(n, it->second.name)) {
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

// Later acquire calls and new locks get 503. busy_ is left alone, as running operations erase
// their own entries.
void DavLocks::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  leases_.clear();
}

// A snapshot for a later dropIfSame. It does not purge, so leases past their time may be in it.
std::vector<DavLocks::LeaseRef> DavLocks::leasesUnder(std::string_view name) {
  std::string n = ToNFC(name);
  std::lock_guard lock(mu_);
  std::vector<LeaseRef> out;
  for (const auto& [token, lease] : leases_) {
    if (covers(n, lease.name)) out.push_back({token, lease.name, lease.serial});
  }
  return out;
}

// Erases the lease only if its serial still matches the snapshot; a lease already gone is no
// error.
void DavLocks::dropIfSame(const LeaseRef& ref) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(ref.token);
  if (it != leases_.end() && it->second.serial == ref.serial) leases_.erase(it);
}

}  // namespace webdavgateway
