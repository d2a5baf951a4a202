// The service's side of the gateways that show a share of the peer to this computer: the checks
// before a start, the registry of at most four running gateways, stopping and waiting.

#include <cstdio>
#include <cstdlib>

#include "stream-tools/internal/fileservice/internal_trace.h"
#include "stream-tools/internal/fileservice/remote_shares.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/webdavgateway/gateway.h"

namespace fileservice {

namespace {

// Applies to each close separately. CloseGateways closes one gateway after another, so with four
// running the limits add up to 60 seconds.
constexpr std::chrono::seconds kGatewayCloseLimit{15};

// Checks the length alone, in bytes: 64 passes, while 0 and 65 do not.
bool ValidShareID(const std::string& share) { return !share.empty() && share.size() <= 64; }

const char* Flag(bool b) { return b ? "true" : "false"; }

void LogRequestBegin(const webdavgateway::DevelopmentObservation& o) {
  detail::TraceLine("WebDAV development request-begin: method=" + o.Method +
                    " resource=" + std::to_string(o.Resource));
}

void LogRequestEnd(const webdavgateway::DevelopmentObservation& o) {
  // snprintf cuts the line at 1023 characters and ends it with a zero, so a long method or reason
  // shortens the trace and cannot overrun the buffer.
  char line[1024];
  std::snprintf(line, sizeof line,
                "WebDAV development request: method=%s status=%d resource=%d reason=%s "
                "bodyBytes=%lld contentLength=%lld metadataSize=%lld hasETag=%s hasModified=%s "
                "etagGeneration=%d requestCanceled=%s requested=%lld-%lld returned=%lld-%lld/%lld",
                o.Method.c_str(), static_cast<int>(o.Status), static_cast<int>(o.Resource),
                o.Reason.c_str(), static_cast<long long>(o.BodyBytes),
                static_cast<long long>(o.ContentLength), static_cast<long long>(o.MetadataSize),
                Flag(o.HasETag), Flag(o.HasModified), static_cast<int>(o.ETagGeneration),
                Flag(o.RequestCanceled), static_cast<long long>(o.RequestedStart),
                static_cast<long long>(o.RequestedEnd), static_cast<long long>(o.ReturnedStart),
                static_cast<long long>(o.ReturnedEnd), static_cast<long long>(o.ReturnedTotal));
  detail::TraceLine(line);
}

// Only the exact text "1" switches this on; unset, empty, "true" and "01" all leave it off.
bool EnvIsExactlyOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

// One running gateway with the back ends it reads and writes through, which must outlive it.
struct Service::ShareGateway {
  std::unique_ptr<RemoteReadOnly> backend;
  std::unique_ptr<RemoteWritable> writer;
  std::unique_ptr<webdavgateway::Gateway> gateway;

  // The gateway was given plain pointers to the two back ends, so it is destroyed first, whatever
  // order the members are declared in.
  ~ShareGateway() { gateway.reset(); }
};

void Service::SetBeforeClose(std::function<void()> before) {
  std::lock_guard lock(mu_);
  before_close_ = std::move(before);
}

// Checks the share, starts the gateway and only then registers it. The peer call and the start run
// without mu_, so the limit is tested at the end, and a gateway that finds no place is closed
// again.
base::Result<ReadOnlyGatewayConnection> Service::StartGateway(const base::Context& ctx,
                                                              const std::string& share,
                                                              bool writable,
                                                              webdavgateway::Options options) {
  if (!ValidShareID(share) || remote_ == nullptr) return base::Fail(ErrNoRemoteShare);
  auto entry = std::make_shared<ShareGateway>();
  entry->backend = std::make_unique<RemoteReadOnly>(remote_, share, clock_);
  {
    // Asks the peer for the share's root first, so that an unreachable share fails here before any
    // gateway is started.
    auto [bounded, stop] = Bound(ctx, kShareCallTimeout);
    base::Status checked = entry->backend->Check(bounded, ".");
    stop();
    TW_RETURN_IF_ERROR(checked);
  }
  TW_ASSIGN_OR_RETURN(std::string id, NewID());

  // Only the overlay, the Mac names and the volume name are taken from the caller. The clock, the
  // writer and the development hooks are set here, and anything else the caller filled in is
  // dropped.
  webdavgateway::Options completed;
  completed.MetadataOverlay = options.MetadataOverlay;
  completed.MacNames = options.MacNames;
  completed.VolumeName = std::move(options.VolumeName);
  completed.Clock = clock_;
  if (writable) {
    entry->writer = std::make_unique<RemoteWritable>(remote_, share, clock_);
    completed.Writer = entry->writer.get();
  }
  if (diagnostics_) {
    completed.DevelopmentObserveStart = LogRequestBegin;
    completed.DevelopmentObserveStatus = LogRequestEnd;
    completed.DevelopmentRejectOverlongRange =
        EnvIsExactlyOne("TW_WEBDAV_DEVELOPMENT_REJECT_OVERLONG");
  }
  const std::string prefix =
      writable ? "Remote-Laufwerk (Lesen und schreiben): " : "Schreibgeschütztes Remote-Laufwerk: ";
  // The callback lives as long as the gateway, so it holds its own copy of the prefix. It also
  // holds this, so the service must outlive the gateway.
  webdavgateway::WarningFunc warning = [this, prefix](const base::Error& err) {
    (void)ReportNativeWarning(prefix + err.Message());
  };
  // Bound to the wire, not to the request: the gateway outlives the call that started it.
  TW_ASSIGN_OR_RETURN(entry->gateway,
                      webdavgateway::StartWithOptions(remote_->Lifetime(), entry->backend.get(),
                                                      std::move(warning), std::move(completed)));
  ReadOnlyGatewayConnection answer{
      .id = id, .mode = writable ? "rw" : "ro", .connection = entry->gateway->connection()};
  {
    // The test and the insertion share one lock: with three gateways running, two simultaneous
    // starts cannot both take the fourth place.
    std::lock_guard lock(mu_);
    if (!read_only_closed_ && gateways_.size() < kGatewayLimit) {
      gateways_[id] = entry;
      return answer;
    }
  }
  // Closed outside the mutex: a close that runs out of time warns through the service, which
  // takes the mutex itself.
  (void)entry->gateway->closeWithin(kGatewayCloseLimit);
  // A service already closed to gateways gives this same error as a full registry.
  return base::Fail(ErrGatewayLimit);
}

base::Result<ReadOnlyGatewayConnection> Service::StartReadOnlyGatewayWithOptions(
    const base::Context& ctx, const std::string& share, webdavgateway::Options options) {
  // A writer from the caller is refused outright, not silently dropped as StartGateway would do.
  if (options.Writer != nullptr) return base::Fail(ErrNoWriteGrant);
  return StartGateway(ctx, share, false, std::move(options));
}

base::Result<ReadOnlyGatewayConnection> Service::StartReadWriteGatewayWithOptions(
    const base::Context& ctx, const std::string& share, bool confirmed,
    webdavgateway::Options options) {
  // Confirmation is checked before the peer is asked, so an unconfirmed request causes no remote
  // call.
  if (!confirmed || options.Writer != nullptr) return base::Fail(ErrNoWriteGrant);
  TW_RETURN_IF_ERROR(requireWritableShare(ctx, share));
  return StartGateway(ctx, share, true, std::move(options));
}

// Fetches the peer's current share list and looks for this share marked writable. A failed call
// passes on its own error; an answer that cannot be read counts as no grant.
base::Status Service::requireWritableShare(const base::Context& ctx, const std::string& share) {
  if (!ValidShareID(share) || remote_ == nullptr || !remote_->Enabled()) {
    return base::Fail(ErrNoWriteGrant);
  }
  auto [bounded, stop] = Bound(ctx, kShareCallTimeout);
  base::Result<std::string> answer = remote_->CallPeer(bounded, "readOnlyShares", "{}");
  stop();
  if (!answer) return base::Fail(answer.error());
  base::Result<Json> tree = DecodeFirstValue(*answer);
  if (!tree || !tree->is_array()) return base::Fail(ErrNoWriteGrant);
  bool granted = false;
  for (const Json& item : *tree) {
    ReadOnlyShare listed;
    // One unreadable item refuses the whole list, even after a match, which is why the loop does
    // not stop at the granted share.
    if (!jsonrecord::ReadTree(item, listed, jsonrecord::Policy::kLenient)) {
      return base::Fail(ErrNoWriteGrant);
    }
    if (listed.id == share && listed.writable) granted = true;
  }
  if (!granted) return base::Fail(ErrNoWriteGrant);
  return base::Ok();
}

// The entry leaves the map under the mutex and is closed outside it. Its place is therefore free
// before the close ends, a second stop of the same id finds nothing, and a failed close does not
// put it back.
base::Status Service::StopReadOnlyGateway(const std::string& id) {
  std::shared_ptr<ShareGateway> entry;
  {
    std::lock_guard lock(mu_);
    auto it = gateways_.find(id);
    if (it != gateways_.end()) {
      entry = std::move(it->second);
      gateways_.erase(it);
    }
  }
  if (entry == nullptr) return base::Fail(ErrGatewayNotFound);
  return entry->gateway->closeWithin(kGatewayCloseLimit);
}

// Answers true when the gateway has ended or the id is unknown, false when the deadline of ctx
// passes first, and an error when ctx is cancelled. The shared pointer keeps the gateway alive if
// another thread stops it meanwhile.
base::Result<bool> Service::WaitReadOnlyGateway(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<ShareGateway> entry;
  {
    std::lock_guard lock(mu_);
    auto it = gateways_.find(id);
    if (it != gateways_.end()) entry = it->second;
  }
  if (entry == nullptr) return true;
  const base::Context done = entry->gateway->Done();
  // This context ends with ctx, or when the gateway's end calls stop, so a single wait covers
  // both.
  auto [either, stop] = base::Context::WithCancel(ctx);
  base::Subscription closed = done.OnDone(stop);
  either.Wait();
  stop();
  // Tested before ctx, so a gateway that ended just as the deadline passed still counts as ended.
  if (done.Done()) return true;
  std::optional<base::Error> err = ctx.Err();
  if (!err || base::Is(*err, base::ErrDeadlineExceeded)) return false;
  return base::Fail(*err);
}

void Service::CloseGateways() {
  std::map<std::string, std::shared_ptr<ShareGateway>> gateways;
  {
    std::lock_guard lock(mu_);
    // Taking the whole map at once lets the closes run without mu_, which their warnings need.
    // This does not bar later starts; read_only_closed_ does that in StartGateway.
    gateways.swap(gateways_);
  }
  for (auto& [id, entry] : gateways) (void)entry->gateway->closeWithin(kGatewayCloseLimit);
}

}  // namespace fileservice
