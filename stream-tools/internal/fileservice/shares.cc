// The shares of a service: read-only shares and their six calls, writable shares and their ten
// calls, and the gate through which a peer in granted-shares mode is served.

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileservice/diagnostics.h"
#include "stream-tools/internal/fileservice/internal_trace.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/fileservice/write_calls.h"
#include "stream-tools/internal/fileservice/write_root.h"
#include "stream-tools/internal/readonlyfs/entry.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

// Takes the part behind the last slash of the cleaned path: "a/b" gives "b", and a path without a
// slash is its own name. If the clean path is "/" alone, the name is empty.
std::string DisplayName(std::string_view path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The first error stays in front, so the cause is read before the failures of cleaning up. With
// nothing in more it comes back unchanged.
base::Error Joined(const base::Error& first, const std::vector<base::Error>& more) {
  base::Error out = first;
  for (const base::Error& e : more) out = writefs::JoinErrors(out, e);
  return out;
}

// Starts from an explicit array so that no shares encode as [] and not as null.
Json ToJsonList(const std::vector<ReadOnlyShare>& shares) {
  Json out = Json::array();
  for (const ReadOnlyShare& share : shares) out.push_back(ToJson(share));
  return out;
}

// The API's records of this computer's share entries. Their texts are written as the share's own
// JSON text would be read back, each byte that is not UTF-8 as U+FFFD, so that a page is encoded
// once and still answers what the share's text answered.
fileapi::ShareEntry ShareEntryRecord(const readonlyfs::Entry& entry) {
  return fileapi::ShareEntry{.name = readonlyfs::ReplaceInvalidUtf8(entry.name),
                             .directory = entry.directory,
                             .link = entry.link,
                             .unsupported = readonlyfs::ReplaceInvalidUtf8(entry.unsupported),
                             .size = entry.size,
                             .modified = readonlyfs::FormatTime(entry.modified),
                             .version = readonlyfs::ReplaceInvalidUtf8(entry.version)};
}

// next is passed on untouched, as the offset for the following page; only texts need the UTF-8
// replacement.
fileapi::SharePage SharePageRecord(const readonlyfs::Page& page) {
  fileapi::SharePage out{.version = readonlyfs::ReplaceInvalidUtf8(page.version),
                         .next = page.next};
  out.entries.reserve(page.entries.size());
  for (const readonlyfs::Entry& entry : page.entries)
    out.entries.push_back(ShareEntryRecord(entry));
  return out;
}

}  // namespace

// Waits for a token until either context ends. The subscriptions are made before mu_ is taken,
// because wake takes mu_ too and would block if it ran on this thread. Taking mu_ in wake also
// closes the gap between testing the condition and falling asleep, in which a notification would
// be lost.
bool Service::CallGate::Acquire(const base::Context& a, const base::Context& b) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  base::Subscription sa = a.OnDone(wake);
  base::Subscription sb = b.OnDone(wake);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || a.Done() || b.Done(); });
  // A token free at the moment a context ends is not taken: the call is over.
  if (a.Done() || b.Done()) return false;
  --free_;
  return true;
}

// All waiters are woken, not one: a single wake-up could go to a waiter whose context has ended,
// which leaves without the token while another sleeps on beside a free one.
void Service::CallGate::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();
}

// An injected bound replaces the time limit completely, including its clock. Without one the limit
// runs on the service's clock.
std::pair<base::Context, base::CancelFunc> Service::Bound(const base::Context& parent,
                                                          std::chrono::nanoseconds timeout) {
  if (options_.bound) return options_.bound(parent, timeout);
  return continuous::WithTimeout(continuousClock(), parent, timeout);
}

// A service with no wire attached does not count as down, so direct calls are still served.
bool Service::WireDown() { return remote_ != nullptr && !remote_->Enabled(); }

// The caller must hold mu_. Whether a share is writable is worked out from write_roots_ on each
// listing, so a revoked write grant shows at once without a second flag to maintain. With by_id
// two shares both named "docs" are ordered by id; without it they keep the order of
// read_only_names_, which the stable sort preserves.
std::vector<ReadOnlyShare> Service::ShareListLocked(bool by_id) {
  std::vector<ReadOnlyShare> out;
  for (const auto& [id, name] : read_only_names_) {
    out.push_back(ReadOnlyShare{.id = id, .name = name, .writable = write_roots_.contains(id)});
  }
  std::stable_sort(out.begin(), out.end(), [by_id](const ReadOnlyShare& a, const ReadOnlyShare& b) {
    if (a.name != b.name) return a.name < b.name;
    return by_id && a.id < b.id;
  });
  return out;
}

// Takes over the root: it is either registered or closed before an error returns, so callers need
// no cleanup.
base::Result<ReadOnlyShare> Service::RegisterReadOnly(std::shared_ptr<readonlyfs::Source> root,
                                                      std::string name) {
  base::Result<std::string> id = NewID();
  if (!id) {
    (void)root->Close();
    return base::Fail(id.error());
  }
  {
    // The closed flag, the limit and the insertion share one lock. CloseReadOnly sets the flag
    // under the same lock, so no root can be added after it has collected the roots to close.
    std::lock_guard lock(mu_);
    if (!read_only_closed_ && !ctx_.Done() && read_only_roots_.size() < ShareLimit()) {
      read_only_roots_[*id] = root;
      read_only_names_[*id] = name;
      return ReadOnlyShare{.id = *id, .name = std::move(name)};
    }
  }
  (void)root->Close();
  // A service that closed in the meantime gives this error too, not only a full one.
  return base::Fail(ErrShareLimit);
}

// The early check only saves opening a folder for nothing; the deciding check is made again under
// the lock in RegisterReadOnly.
base::Result<ReadOnlyShare> Service::GrantReadOnly(std::string_view path) {
  if (ctx_.Done()) return base::Fail(readonlyfs::ErrClosed);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<readonlyfs::Local> root,
                      readonlyfs::OpenLocalWithOptions(path, readonlyfs::Options{}));
  return RegisterReadOnly(std::shared_ptr<readonlyfs::Source>(std::move(root)), DisplayName(path));
}

base::Result<ReadOnlyShare> Service::GrantReadOnlyDrives(const std::vector<std::string>&) {
  // This build has no view of several drives as one share.
  if (ctx_.Done()) return base::Fail(readonlyfs::ErrClosed);
  return base::Fail(readonlyfs::ErrLinkOrDevice);
}

// Removes the share from the maps first, so no new call finds it, and closes it afterwards without
// the lock. Calls already running hold their own reference to the root.
base::Status Service::RevokeReadOnly(const std::string& id) {
  std::shared_ptr<readonlyfs::Source> root;
  std::shared_ptr<WriteRoot> write;
  {
    std::lock_guard lock(mu_);
    if (auto it = read_only_roots_.find(id); it != read_only_roots_.end()) {
      root = it->second;
      read_only_roots_.erase(it);
      read_only_names_.erase(id);
    }
    // Cancelling under the lock ends running writes early. The root moves to write_retired_ in the
    // same step, so it keeps counting towards the limit for writable shares until it has really
    // closed.
    if (auto it = write_roots_.find(id); it != write_roots_.end()) {
      write = it->second;
      write_roots_.erase(it);
      write->Cancel();
      write_retired_[id] = write;
    }
  }
  // An unknown id and a second revocation end here, with nothing changed.
  if (!root) return base::Fail(readonlyfs::ErrInvalidPath);
  // The read side is closed even if closing the write side failed, and both errors are reported
  // together.
  std::vector<base::Error> errors;
  if (write) {
    if (base::Status s = FinishWriteRetirement(id, write); !s) errors.push_back(s.error());
  }
  if (base::Status s = root->Close(); !s) errors.push_back(s.error());
  if (errors.empty()) return base::Ok();
  return writefs::JoinErrors(errors);
}

// Ids break ties between equal names, so the owner sees a fixed order. After closing this is an
// error and not an empty list, so the two can be told apart.
base::Result<std::vector<ReadOnlyShare>> Service::OwnerShareSnapshot() {
  std::lock_guard lock(mu_);
  if (read_only_closed_ || ctx_.Done()) return base::Fail(readonlyfs::ErrClosed);
  return ShareListLocked(true);
}

// Safe to run again: the second pass finds no live roots and retries only the write roots still
// retired. Everything is collected under the lock and closed outside it, because
// FinishWriteRetirement takes mu_ itself.
void Service::CloseReadOnly() {
  std::map<std::string, std::shared_ptr<WriteRoot>> retired;
  std::map<std::string, std::shared_ptr<readonlyfs::Source>> roots;
  {
    std::lock_guard lock(mu_);
    read_only_closed_ = true;
    for (auto& [id, write] : write_roots_) {
      write->Cancel();
      write_retired_[id] = write;
    }
    write_roots_.clear();
    // Copied, not swapped: each entry leaves write_retired_ only once its close succeeds, and
    // roots retired by earlier revocations are included.
    retired = write_retired_;
    roots.swap(read_only_roots_);
    read_only_names_.clear();
  }
  for (auto& [id, write] : retired) (void)FinishWriteRetirement(id, write);
  for (auto& [id, root] : roots) (void)root->Close();
  CloseGateways();
}

// Opens the folder twice, once for reading and once for writing, and leaves it to
// RegisterReadWrite to prove that both reached the same one. Confirmation is checked first, so an
// unconfirmed request touches no folder.
base::Result<ReadOnlyShare> Service::GrantReadWrite(std::string_view path, bool confirmed) {
  if (!confirmed) return base::Fail(ErrNoWriteGrant);
  if (ctx_.Done()) return base::Fail(writefs::ErrWriteClosed);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<readonlyfs::Local> read,
                      readonlyfs::OpenLocalWithOptions(path, readonlyfs::Options{}));
  std::shared_ptr<readonlyfs::Source> root(std::move(read));
  base::Result<std::shared_ptr<writefs::Local>> write = writefs::OpenLocal(path, clock_);
  if (!write) {
    // The read side is already open and nobody else owns it yet, so it must be closed here; a
    // failure to close is added to the write error.
    base::Status closed = root->Close();
    return base::Fail(closed ? write.error() : writefs::JoinErrors(write.error(), closed.error()));
  }
  auto write_root = std::make_shared<WriteRoot>(ctx_, *write, clock_);
  return RegisterReadWrite(std::move(root), std::move(write_root), DisplayName(path));
}

// Owns both roots from here on. Each refusal goes through close_both, which closes the write side
// and then the read side and puts the reason for the refusal first.
base::Result<ReadOnlyShare> Service::RegisterReadWrite(std::shared_ptr<readonlyfs::Source> root,
                                                       std::shared_ptr<WriteRoot> write,
                                                       std::string name) {
  auto close_both = [&](const base::Error& err) {
    std::vector<base::Error> errors;
    if (base::Status s = write->Close(); !s) errors.push_back(s.error());
    if (base::Status s = root->Close(); !s) errors.push_back(s.error());
    return Joined(err, errors);
  };
  {
    auto [check_ctx, stop] = continuous::WithTimeout(continuousClock(), ctx_, kShareCallTimeout);
    base::Result<readonlyfs::Entry> read_entry = root->Stat(check_ctx, ".");
    base::Result<std::string> write_version = write->target().RootVersion(check_ctx);
    // Must be read before stop(), which ends the context itself and would make every check look
    // expired. Expiry is also reported ahead of the two results, since their errors may just be
    // its consequence.
    const bool expired = check_ctx.Done();
    stop();
    if (expired) return base::Fail(close_both(base::ErrDeadlineExceeded));
    if (!read_entry) return base::Fail(close_both(read_entry.error()));
    if (!write_version) return base::Fail(close_both(write_version.error()));
    // Both openings must have reached the same folder.
    if (read_entry->version != *write_version) {
      return base::Fail(close_both(writefs::ErrUnsafePath));
    }
  }
  base::Result<std::string> id = NewID();
  if (!id) return base::Fail(close_both(id.error()));
  {
    std::lock_guard lock(mu_);
    // Retired roots count towards the second limit. With a limit of 4, three live writable shares
    // and one root that has not closed yet refuse a new writable share, although only three shares
    // are listed.
    const size_t limit = ShareLimit();
    if (!read_only_closed_ && !ctx_.Done() && read_only_roots_.size() < limit &&
        write_roots_.size() + write_retired_.size() < limit) {
      read_only_roots_[*id] = root;
      read_only_names_[*id] = name;
      write_roots_[*id] = write;
      return ReadOnlyShare{.id = *id, .name = std::move(name), .writable = true};
    }
  }
  return base::Fail(close_both(writefs::ErrLimit));
}

// Keeps the order of refusals of GrantReadWrite: confirmation first, then a closed service, then
// the kind of share.
base::Result<ReadOnlyShare> Service::GrantReadWriteDrives(const std::vector<std::string>&,
                                                          bool confirmed) {
  if (!confirmed) return base::Fail(ErrNoWriteGrant);
  if (ctx_.Done()) return base::Fail(writefs::ErrWriteClosed);
  return base::Fail(readonlyfs::ErrLinkOrDevice);
}

// Takes away writing only. The read-only root and its name stay, so the share is still listed and
// readable under the same id.
base::Status Service::RevokeWrite(const std::string& id) {
  std::shared_ptr<WriteRoot> write;
  {
    std::lock_guard lock(mu_);
    auto it = write_roots_.find(id);
    if (it == write_roots_.end()) return base::Fail(ErrNoWriteGrant);
    write = it->second;
    write_roots_.erase(it);
    write->Cancel();
    write_retired_[id] = write;
  }
  return FinishWriteRetirement(id, write);
}

// Every write root is cancelled and unlisted before this returns, but the closing is left to
// retirers_, so the caller does not wait for it. With no writable share nothing is queued.
void Service::DisableWrites() {
  std::vector<std::pair<std::string, std::shared_ptr<WriteRoot>>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, write] : write_roots_) {
      write->Cancel();
      write_retired_[id] = write;
      taken.emplace_back(id, write);
    }
    write_roots_.clear();
    if (taken.empty()) return;
    // The closing cannot run right here, because FinishWriteRetirement locks mu_, which is still
    // held. The entry uses the service, which must therefore outlive it, and its own copy of the
    // list keeps the roots alive.
    retirers_.emplace_back([this, taken] {
      for (const auto& [id, write] : taken) (void)FinishWriteRetirement(id, write);
    });
  }
}

// Must be called without mu_. If closing fails, a warning is emitted and the root stays in
// write_retired_, where it keeps its place in the limit and CloseReadOnly tries it again.
base::Status Service::FinishWriteRetirement(const std::string& id,
                                            const std::shared_ptr<WriteRoot>& root) {
  base::Status closed = root->Close();
  if (!closed) {
    ServiceEvent event;
    event.type = "nativeWarning";
    event.error = ErrWriteRetiredDirty.Message();
    Emit(std::move(event));
    return closed;
  }
  std::lock_guard lock(mu_);
  // Two callers may finish the same root, for instance a revocation and CloseReadOnly, so the
  // entry may be gone already. The pointer is compared so that only this very root is removed.
  if (auto it = write_retired_.find(id); it != write_retired_.end() && it->second == root) {
    write_retired_.erase(it);
  }
  return base::Ok();
}

// A decoding error is passed on inside the result and not returned here, so that a closed service
// or an ended call is reported ahead of bad arguments.
CallAnswer Service::CallReadOnly(const base::Context& ctx, std::string_view method,
                                 std::string_view args) {
  return CallReadOnly(ctx, method, DecodeReadOnlyArgs(args));
}

// Puts the time limit, the optional recording and the final error mapping around ServeReadOnly.
CallAnswer Service::CallReadOnly(const base::Context& ctx, std::string_view method,
                                 const base::Result<ReadOnlyArgs>& args) {
  auto [call_ctx, stop] = Bound(ctx, kShareCallTimeout);
  base::Context op_ctx = call_ctx;
  // Does nothing when no recorder is set, so the end of the call can use it without asking.
  ReadOnlyDiagnostics::Finish finish = [](const std::optional<base::Error>&) {};
  if (recorder_) std::tie(op_ctx, finish) = recorder_->begin(call_ctx, method);
  CallAnswer answer = ServeReadOnly(op_ctx, method, args);
  // Even a finished answer is replaced if the context ended before it could be returned; otherwise
  // late data would count as in time. An error from the call itself is kept.
  if (!answer.error && call_ctx.Done()) answer = Failed(*call_ctx.Err());
  if (answer.error && base::Is(*answer.error, base::ErrDeadlineExceeded)) {
    answer.error = readonlyfs::ErrTimeout;
  }
  // The recorder gets the error after mapping, the same one the caller sees. stop() has to come
  // after the check above, since it ends call_ctx.
  finish(answer.error);
  stop();
  return answer;
}

// Serves one call while holding a gate token. The order of refusals is fixed: closed, ended while
// waiting, bad arguments, unknown share, and only then the method.
CallAnswer Service::ServeReadOnly(const base::Context& ctx, std::string_view method,
                                  const base::Result<ReadOnlyArgs>& decoded) {
  if (ctx_.Done() || WireDown()) return Failed(readonlyfs::ErrClosed);
  if (!gate_.Acquire(ctx, ctx_)) {
    // Acquire does not say which context ended. The caller's own error goes first; otherwise it
    // was the service closing.
    if (ctx.Done()) return Failed(*ctx.Err());
    return Failed(readonlyfs::ErrClosed);
  }
  // Returns the token on each way out below. It is declared only after Acquire succeeded, so a
  // refused call cannot give back a token it never had.
  struct Token {
    CallGate& gate;
    ~Token() { gate.Release(); }
  } token{gate_};
  if (!decoded) return Failed(decoded.error());
  const ReadOnlyArgs& a = *decoded;
  std::shared_ptr<readonlyfs::Source> root;
  {
    std::lock_guard lock(mu_);
    if (read_only_closed_) return Failed(readonlyfs::ErrClosed);
    // Answered under the lock and before the lookup, since the list belongs to no single share;
    // a.share is not looked at.
    if (method == "readOnlyShares") return CallAnswer{ToJsonList(ShareListLocked(false))};
    auto it = read_only_roots_.find(a.share);
    if (it == read_only_roots_.end()) return Failed(readonlyfs::ErrInvalidPath);
    // The reference keeps the root alive after the lock is dropped, so slow file work does not
    // hold up other calls. The share may be revoked meanwhile, and the root itself then reports
    // that it is closed.
    root = it->second;
  }
  if (method == "readOnlyList") {
    // The offset counts entries and may equal the maximum.
    if (a.offset < 0 || a.offset > readonlyfs::kMaxDirectoryNames) {
      return Failed(readonlyfs::ErrInvalidPath);
    }
    base::Result<readonlyfs::Page> page = root->List(ctx, a.path, a.version, a.offset, a.limit);
    if (!page) return Failed(page.error());
    return CallAnswer{ToJson(SharePageRecord(*page))};
  }
  // Both names give the same Base64 text here, so the bytes "ab" are answered as "YWI=".
  if (method == "readOnlyRead" || method == "readOnlyReadBinary") {
    base::Result<base::Bytes> bytes = root->Read(ctx, a.path, a.version, a.offset, a.limit);
    if (!bytes) return Failed(bytes.error());
    return CallAnswer{Json(base::Base64Encode(*bytes))};
  }
  if (method == "readOnlyStat") {
    base::Result<readonlyfs::Entry> entry = root->Stat(ctx, a.path);
    if (!entry) return Failed(entry.error());
    return CallAnswer{ToJson(ShareEntryRecord(*entry))};
  }
  // A failed check carries its result record along with the error, unlike the other calls, which
  // answer with the error alone.
  if (method == "readOnlyCheck") {
    base::Status checked = root->Check(ctx, a.path);
    Json out = ToJson(fileapi::CheckResult{static_cast<bool>(checked)});
    if (!checked) return Failed(checked.error(), std::move(out));
    return CallAnswer{std::move(out)};
  }
  // Reached only with a known share: an unknown method on an unknown share gets ErrInvalidPath
  // instead.
  return Failed(ErrUnknownReadOnly);
}

// Classifies errors in one place, so ServeWrite can return whatever error it meets first.
CallAnswer Service::CallWrite(const base::Context& ctx, std::string_view method,
                              std::string_view args) {
  CallAnswer answer = ServeWrite(ctx, method, args);
  if (answer.error) answer.error = writefs::ClassifyError(*answer.error);
  return answer;
}

// Serves one write call in three stages: read the arguments, find the root, then wait for a gate
// token and the root's lock. The root can be revoked during the wait, so its state is checked
// again afterwards.
CallAnswer Service::ServeWrite(const base::Context& ctx, std::string_view method,
                               std::string_view text) {
  const WriteCallReader read = FindWriteCall(method);
  // An unknown write method looks the same to the peer as a missing grant.
  if (read == nullptr) return Failed(ErrNoWriteGrant);
  base::Result<Json> args = DecodeWriteArgs(text);
  if (!args) return Failed(args.error());
  base::Result<WriteCall> call = read(*args);
  if (!call) return Failed(call.error());
  // Arguments are decoded first here, so malformed ones get their own error even on a closed
  // service, the reverse of the read-only calls.
  if (ctx_.Done() || WireDown()) return Failed(writefs::ErrWriteClosed);
  std::shared_ptr<WriteRoot> root;
  {
    std::lock_guard lock(mu_);
    if (read_only_closed_) return Failed(writefs::ErrWriteClosed);
    auto it = write_roots_.find(call->share);
    if (it == write_roots_.end()) return Failed(ErrNoWriteGrant);
    root = it->second;
  }
  const bool trace = recorder_ != nullptr && method == "writeMove";
  if (trace) detail::TraceLine("WebDAV development writeMove: source RPC admitted");
  // The call ends with its time limit, the caller, or the revocation of the root.
  auto [root_bound, stop_root] = base::Context::WithCancel(root->ctx());
  // root_bound descends from the root's context, and this line ties the caller's to it as well.
  // Bound adds the time limit, so call_ctx ends with whichever of the three comes first.
  base::Subscription caller = ctx.OnDone(stop_root);
  auto [call_ctx, stop] = Bound(root_bound, kShareCallTimeout);
  struct Stop {
    base::CancelFunc a, b;
    ~Stop() {
      a();
      b();
    }
  } stops{stop, stop_root};
  // Names the cause in order of weight: revocation, then the caller, then the time limit. The
  // caller must be asked before call_ctx, because its end reaches call_ctx only as a cancellation,
  // which would hide, say, a deadline of its own.
  auto ended = [&]() -> CallAnswer {
    if (root->ctx().Done()) return Failed(writefs::ErrWriteClosed);
    if (ctx.Done()) return Failed(*ctx.Err());
    return Failed(*call_ctx.Err());
  };
  if (!gate_.Acquire(call_ctx, root->ctx())) return ended();
  struct Token {
    CallGate& gate;
    ~Token() { gate.Release(); }
  } token{gate_};
  // Held shared, so several writes can run on one root at the same time while whoever takes the
  // lock exclusively waits for them. It is released before the gate token, in reverse order of
  // declaration.
  std::shared_lock held(root->mu);
  if (root->closed() || root->ctx().Done() || ctx_.Done() || WireDown()) {
    return Failed(writefs::ErrWriteClosed);
  }
  if (call_ctx.Done()) return ended();
  // The call runs with both the token and the lock held, so a long write occupies a place in the
  // gate that the read-only calls use too.
  return call->act(*root, call_ctx, trace);
}

base::Result<Json> Service::ReadOnlyDiagnosticsSnapshot() {
  if (!recorder_) return base::Fail(ErrDiagnosticsOff);
  return ToJson(recorder_->snapshot());
}

// A closed service and an unknown share both give a null pointer, which the caller must check. The
// returned reference does not stop a later revocation from closing the root.
std::shared_ptr<readonlyfs::Source> Service::GrantedReadOnlyRoot(const std::string& share) {
  std::lock_guard lock(mu_);
  if (read_only_closed_) return nullptr;
  auto it = read_only_roots_.find(share);
  return it == read_only_roots_.end() ? nullptr : it->second;
}

// Each refusal after the id is made has the same error, a full job table included, so the caller
// cannot tell them apart.
base::Result<Service::GrantedPaste> Service::EnterGrantedPaste(const std::string& share) {
  TW_ASSIGN_OR_RETURN(std::string id, NewID());
  std::lock_guard lock(mu_);
  auto it = write_roots_.find(share);
  if (it == write_roots_.end() || read_only_closed_ || jobs_.size() >= kMaxJobs) {
    return base::Fail(ErrNoWriteGrant);
  }
  // The job's context descends from the write root's, so revoking the share ends a running paste
  // without going through jobs_. The entry there serves to cancel this one job by its id.
  auto [job_ctx, cancel] = base::Context::WithCancel(it->second->ctx());
  jobs_[id] = cancel;
  return GrantedPaste{.job = id, .ctx = job_ctx, .root = it->second};
}

// The entry for calls from the peer, told apart by the start of the method's name. In
// granted-shares mode a short list of methods passes and the rest is refused before any arguments
// are decoded.
CallAnswer Service::ServePeer(const base::Context& ctx, std::string_view method,
                              std::string_view args) {
  const bool read_only = method.starts_with("readOnly");
  const bool write = method.starts_with("write");
  if (options_.granted_remote_only) {
    // Must come before the tests by prefix: both names would match "readOnly" or "write" and end
    // up in the share calls, which do not serve a selection.
    if (method == "readOnlySelect" || method == "writePaste") {
      if (!HasWire()) {
        return Failed(method == "writePaste" ? writefs::ErrUnsafePath : ErrGrantedSelection);
      }
      // The wire's side decodes these itself, bounded by the text as it came.
      Json text = Json(std::string(args));
      return remote_->Call(ctx, method, &text);
    }
    // Listed names and the two prefixes pass, so a method added elsewhere stays closed to the peer
    // until it is named here. "readOnlyList" passes by its prefix.
    if (method != "cancel" && method != "offers" && method != "decision" &&
        method != "questionPending" && !read_only && !write) {
      return Failed(ErrOutsideGrants);
    }
  }
  if (read_only) return CallReadOnly(ctx, method, args);
  if (write) return CallWrite(ctx, method, args);
  // Empty arguments are read as null, and text that does not parse is passed on as null too, so it
  // is left to the called method to refuse what it lacks.
  base::Result<Json> parsed = DecodeFirstValue(args.empty() ? "null" : args);
  Json tree = parsed ? std::move(*parsed) : Json(nullptr);
  return Call(ctx, method, &tree);
}

}  // namespace fileservice
