#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/job_runner.h"
#include "base/random.h"
#include "base/result.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileservice/gateway_connection.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/method_table.h"
#include "stream-tools/internal/fileservice/search_job.h"
#include "stream-tools/internal/fileservice/service_event.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/fileservice/trash.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/options.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {

inline constexpr size_t kEventRing = 500;
inline constexpr size_t kMaxJobs = 8;

inline const base::Error& ErrNotConnected = base::Sentinel("remote file endpoint not connected");
inline const base::Error& ErrUnknownMethod = base::Sentinel("unknown file service method");
inline const base::Error& ErrShareLimit =
    base::Sentinel("Remote-Freigabe geschlossen oder Freigabelimit erreicht");
inline const base::Error& ErrNoWriteGrant =
    base::Sentinel("Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");
inline const base::Error& ErrUnknownReadOnly =
    base::Sentinel("unbekannte schreibgeschützte Dateioperation");
inline const base::Error& ErrDiagnosticsOff =
    base::Sentinel("WebDAV-Entwicklungsdiagnose ist nicht aktiviert");
inline const base::Error& ErrOutsideGrants =
    base::Sentinel("remote operation outside granted file shares");
inline const base::Error& ErrGrantedSelection = base::Sentinel("granted selection unavailable");
inline const base::Error& ErrNoRemoteSelection = base::Sentinel("no remote file selection");
inline const base::Error& ErrNoRemoteShare = base::Sentinel("keine gültige Remote-Freigabe");
inline const base::Error& ErrGatewayLimit =
    base::Sentinel("Laufwerkseinbindung geschlossen oder Limit erreicht");
inline const base::Error& ErrGatewayNotFound = base::Sentinel("Laufwerkseinbindung nicht gefunden");
inline const base::Error& ErrWriteRetiredDirty = base::Sentinel(
    "Schreibfreigabe beendet; temporäre Schreibdaten konnten noch nicht vollständig entfernt "
    "werden");

// Shares of one service: 8, or 26 when the peer may reach nothing but its shares.
inline constexpr size_t kShareLimit = 8;
inline constexpr size_t kGrantedShareLimit = 26;
// Gateways of the peer's shares that may run at once.
inline constexpr size_t kGatewayLimit = 4;
// Read-only and write calls that may run at once.
inline constexpr int kCallTokens = 8;
inline constexpr std::chrono::seconds kShareCallTimeout{15};

// 16 random bytes as 32 lowercase hexadecimal digits: the service's identifiers.
base::Result<std::string> NewID(base::RandomSource& random = base::SystemRandom());

// A peer that does not answer reads with raw bytes; callers fall back to the JSON read.
inline const base::Error& ErrNoBinaryRead =
    base::Sentinel("binary file read is not supported by this peer");

using ReadOnlyShare = fileapi::Share;

// What the embedding program fixes when it makes a service.
struct ServiceOptions {
  // The peer reaches this computer's files only through the shares granted here.
  bool granted_remote_only = false;
  // Bounds one share call to its time limit, measured on `clock`, unless a test ends calls
  // itself.
  std::function<std::pair<base::Context, base::CancelFunc>(const base::Context&,
                                                           std::chrono::nanoseconds)>
      bound;
  // What the call diagnostics measure ages on and the share calls' limits are kept on; the
  // system's continuous clock when null.
  std::shared_ptr<continuous::Clock> clock;
};

class WriteRoot;
class ReadOnlyDiagnostics;

// The side of a service that needs its peer: the methods that go through the wire, and the
// mirror that takes the service's own events to the peer. Whoever gives the service a wire
// provides it.
class RemoteEndpoint {
 public:
  virtual ~RemoteEndpoint() = default;
  // "select", "offers", "manifest", "paste" and "reviewNames"; in granted-shares mode also
  // "readOnlySelect" and "writePaste", whose `args` is then the argument text as a JSON string.
  virtual CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args) = 0;
  virtual void SendEvent(const std::string& event_json) = 0;
  // A method of the peer's service, for the local API's side "remote".
  virtual CallAnswer Forward(const base::Context& ctx, std::string_view method,
                             const Json* args) = 0;
  // One call of the peer's service with JSON argument text; the answer's JSON text, or the
  // peer's failure as "remote file service: " and its text.
  virtual base::Result<std::string> CallPeer(const base::Context& ctx, const std::string& method,
                                             const std::string& args) = 0;
  // The peer's "readOnlyReadBinary" with a raw-byte answer.
  virtual base::Result<base::Bytes> ReadPeerBinary(const base::Context& ctx,
                                                   const std::string& args) = 0;
  virtual bool BinaryReadSupported() = 0;
  // Whether sharing is switched on over the wire.
  virtual bool Enabled() = 0;
  // Ends with the wire: what serves the peer's shares to this computer ends with it.
  virtual base::Context Lifetime() const { return base::Context(); }
};

// The file service's state and its method dispatcher: the event ring that clients poll, the
// questions that jobs put to the user, the job table shared by every kind of job, and the running
// searches. The local file API and (with a wire) the peer's calls both come through `Call`.
class Service {
 public:
  using GuardRelease = std::function<void()>;

  // A service without a wire. It closes itself when `ctx` ends.
  static std::unique_ptr<Service> NewServiceWithPrivateGuards(
      const base::Context& ctx, std::vector<GuardRelease> guard_releases,
      ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args);
  // The service's methods, for an API that adds its own to them.
  const MethodTable& methods() const { return methods_; }
  // A call of the peer, with its argument text as it came: the whole dispatcher, or in
  // granted-shares mode the gate that lets through only share calls.
  CallAnswer ServePeer(const base::Context& ctx, std::string_view method, std::string_view args);

  // Shares of this computer.
  base::Result<ReadOnlyShare> GrantReadOnly(std::string_view path);
  base::Result<ReadOnlyShare> GrantReadOnlyDrives(const std::vector<std::string>& drives);
  base::Status RevokeReadOnly(const std::string& id);
  base::Result<std::vector<ReadOnlyShare>> OwnerShareSnapshot();
  base::Result<ReadOnlyShare> GrantReadWrite(std::string_view path, bool confirmed);
  base::Result<ReadOnlyShare> GrantReadWriteDrives(const std::vector<std::string>& drives,
                                                   bool confirmed);
  base::Status RevokeWrite(const std::string& id);
  // Retires every write root; the shares stay readable. Safe on the wire's task.
  void DisableWrites();
  // Ends all read-only serving, for good: the service's close, or the end of its wire.
  void CloseReadOnly();
  // The six read-only calls and the ten write calls, with their argument text.
  CallAnswer CallReadOnly(const base::Context& ctx, std::string_view method, std::string_view args);
  // The same with arguments already decoded; their failure is answered where the text's is.
  CallAnswer CallReadOnly(const base::Context& ctx, std::string_view method,
                          const base::Result<ReadOnlyArgs>& args);
  CallAnswer CallWrite(const base::Context& ctx, std::string_view method, std::string_view args);
  // Gateways that show a share of the peer to this computer over loopback WebDAV. Of the
  // caller's options only the overlay, the Mac names and the volume name count; a writer is
  // refused, since the service supplies it.
  base::Result<ReadOnlyGatewayConnection> StartReadOnlyGatewayWithOptions(
      const base::Context& ctx, const std::string& share, webdavgateway::Options options);
  base::Result<ReadOnlyGatewayConnection> StartReadWriteGatewayWithOptions(
      const base::Context& ctx, const std::string& share, bool confirmed,
      webdavgateway::Options options);
  base::Status StopReadOnlyGateway(const std::string& id);
  // Whether the gateway has closed; false without an error when `ctx`'s deadline passed first.
  base::Result<bool> WaitReadOnlyGateway(const base::Context& ctx, const std::string& id);
  // None when the peer lists `share` as granted for writing.
  base::Status requireWritableShare(const base::Context& ctx, const std::string& share);
  // Runs first when the service closes, before its gateways go: the native mounts, whose
  // controllers must unmount while their gateways still serve what was not yet written.
  void SetBeforeClose(std::function<void()> before);
  // Bounds one gateway wait; the 30 s of the local API unless a test ends waits itself.
  std::pair<base::Context, base::CancelFunc> BoundWait(const base::Context& parent,
                                                       std::chrono::nanoseconds timeout) {
    return Bound(parent, timeout);
  }
  // The service's clock, or null when it has none.
  std::shared_ptr<continuous::Clock> sharedClock() const { return clock_; }
  // What the service's bounds are kept on: its clock, or the system's when it has none.
  continuous::Clock& continuousClock() const {
    return clock_ ? *clock_ : *continuous::SystemClock();
  }

  // The call diagnostics' snapshot, or ErrDiagnosticsOff.
  base::Result<Json> ReadOnlyDiagnosticsSnapshot();

  // What granted-shares mode hands the wire's side: the root of a read-only share, and a paste
  // job bound to a writable share (its context ends when the share is revoked).
  std::shared_ptr<readonlyfs::Source> GrantedReadOnlyRoot(const std::string& share);
  struct GrantedPaste {
    std::string job;
    base::Context ctx;
    std::shared_ptr<WriteRoot> root;
  };
  base::Result<GrantedPaste> EnterGrantedPaste(const std::string& share);

  // Events newer than `after` plus every pending question, by sequence; null when none.
  Json Events(uint64_t after);
  void Emit(ServiceEvent event);
  // An event of the peer, as raw JSON; one that does not decode is dropped.
  void AppendRemote(std::string_view raw);
  base::Status ReportNativeWarning(std::string_view message);
  // Puts a question of job `job` to the user and waits for the answer or the end of `job_ctx`.
  base::Result<Decision> AskDecision(const base::Context& job_ctx, const std::string& job,
                                     Question question);
  // Waits until the job table is empty, or fails with the context's error.
  base::Status WaitIdle(const base::Context& ctx);
  void Close();

  // Enters a new job in the table: its identifier and a context derived from the service's. A
  // full table cancels the context at once and fails with `full`, the starter's own words; once
  // the service has begun to stop it fails with base::ErrStopping.
  base::Result<std::pair<std::string, base::Context>> EnterJob(const base::Error& full);
  // Runs the entered `job` on the service's runner with `job_ctx` (narrowed to end with the
  // service), and takes it out of the table when `work` returns, after its end event. Refused,
  // and the job left, once the service has begun to stop.
  base::Status RunJob(const std::string& job, const base::Context& job_ctx,
                      base::JobRunner::Work work);
  // Called by a job's own task when it has ended, after its end event.
  void LeaveJob(const std::string& job);

  // Keeps a finished name review's result for `takeNameReview`, at most 10 minutes.
  void StoreReview(const std::string& job, Json result);

  // The Wormhole methods live in a library above this one, which hands them in before the API
  // serves; without them the methods are unknown.
  using MethodHandler = MethodTable::Handler;
  void SetWormholeStarter(MethodHandler starter) { wormhole_ = std::move(starter); }

  // Gives the service its wire, before the API serves; once only.
  void AttachRemote(std::shared_ptr<RemoteEndpoint> remote);
  bool HasWire() const { return remote_ != nullptr; }
  // Calls `method` of the peer's service; without a wire ErrNotConnected.
  CallAnswer CallRemote(const base::Context& ctx, std::string_view method, const Json* args);
  std::shared_ptr<RemoteEndpoint> Peer() const { return remote_; }
  bool GrantedRemoteOnly() const { return options_.granted_remote_only; }
  bool DiagnosticsEnabled() const { return diagnostics_; }

  // Where `trash` moves the items that passed its guards; the system's trash unless a fuzz run,
  // which must not move the machine's own files, replaces it before the first call.
  void ReplaceTrashForTesting(TrashFunc trash) { trash_ = std::move(trash); }

 private:
  // The capacity-1 queue through which one decision reaches its asker.
  class DecisionSlot {
   public:
    bool Offer(Decision decision);
    // The decision, or none when `ctx` ended first.
    std::optional<Decision> Wait(const base::Context& ctx);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Decision> decision_;
  };

  // A counting gate of call tokens that waits on contexts, not on time.
  class CallGate {
   public:
    explicit CallGate(int tokens) : free_(tokens) {}
    // Takes a token; false when `a` or `b` ended first.
    bool Acquire(const base::Context& a, const base::Context& b);
    void Release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_;
  };

  Service(const base::Context& ctx, std::vector<GuardRelease> guard_releases,
          ServiceOptions options);

  std::pair<base::Context, base::CancelFunc> Bound(const base::Context& parent,
                                                   std::chrono::nanoseconds timeout);
  bool WireDown();
  struct ShareGateway;
  base::Result<ReadOnlyGatewayConnection> StartGateway(const base::Context& ctx,
                                                       const std::string& share, bool writable,
                                                       webdavgateway::Options options);
  // Takes every gateway away and closes it; under no lock.
  void CloseGateways();
  size_t ShareLimit() const {
    return options_.granted_remote_only ? kGrantedShareLimit : kShareLimit;
  }
  base::Result<ReadOnlyShare> RegisterReadOnly(std::shared_ptr<readonlyfs::Source> root,
                                               std::string name);
  base::Result<ReadOnlyShare> RegisterReadWrite(std::shared_ptr<readonlyfs::Source> root,
                                                std::shared_ptr<WriteRoot> write, std::string name);
  // Drops review results nobody took within 10 minutes; under `mu_`.
  void PurgeReviewsLocked();
  base::Status FinishWriteRetirement(const std::string& id, const std::shared_ptr<WriteRoot>& root);
  std::vector<ReadOnlyShare> ShareListLocked(bool by_id);
  CallAnswer ServeReadOnly(const base::Context& ctx, std::string_view method,
                           const base::Result<ReadOnlyArgs>& args);
  CallAnswer ServeWrite(const base::Context& ctx, std::string_view method, std::string_view args);

  void AddMethods();
  CallAnswer Info();
  CallAnswer List(const std::string& directory);
  CallAnswer CancelJob(const std::string& job);
  CallAnswer TakeNameReview(const std::string& job);
  CallAnswer Decide(const std::string& question, const Decision& decision);
  CallAnswer StartSearch(const std::string& root, const std::string& query, bool include_hidden);
  std::shared_ptr<SearchJob> FindSearch(const std::string& id);

  base::Context ctx_;
  base::CancelFunc cancel_;
  const ServiceOptions options_;
  std::shared_ptr<RemoteEndpoint> remote_;
  MethodHandler wormhole_;
  MethodTable methods_;
  bool diagnostics_ = false;
  std::unique_ptr<ReadOnlyDiagnostics> recorder_;
  std::shared_ptr<continuous::Clock> clock_;
  CallGate gate_{kCallTokens};
  TrashFunc trash_ = NativeTrash;
  std::thread closer_;

  std::mutex mu_;
  std::map<std::string, base::CancelFunc> jobs_;
  // Raised under `mu_` when a job leaves `jobs_`, for WaitIdle.
  std::condition_variable jobs_changed_;
  // Owns the jobs' threads; emptied first when the service goes, while what they use is there.
  std::optional<base::JobRunner> runner_;
  std::map<std::string, std::shared_ptr<SearchJob>> searches_;
  std::vector<std::thread> walkers_;
  std::map<std::string, std::shared_ptr<DecisionSlot>> questions_;
  std::map<std::string, ServiceEvent> pending_;
  std::map<std::string, Json> reviews_;
  std::map<std::string, int64_t> review_stored_;  // on `clock_`
  std::deque<ServiceEvent> events_;
  uint64_t sequence_ = 0;
  std::vector<GuardRelease> guard_releases_;
  // Shares, all under `mu_`; roots are closed only after it is released.
  std::map<std::string, std::shared_ptr<readonlyfs::Source>> read_only_roots_;
  std::map<std::string, std::string> read_only_names_;
  bool read_only_closed_ = false;
  std::map<std::string, std::shared_ptr<WriteRoot>> write_roots_;
  std::map<std::string, std::shared_ptr<WriteRoot>> write_retired_;
  std::vector<std::thread> retirers_;
  // Gateways of the peer's shares, under `mu_`; closed only after it is released.
  std::map<std::string, std::shared_ptr<ShareGateway>> gateways_;
  std::function<void()> before_close_;
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_
