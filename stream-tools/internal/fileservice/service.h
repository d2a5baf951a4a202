#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_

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

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/search_job.h"
#include "stream-tools/internal/fileservice/service_event.h"
#include "stream-tools/internal/fileservice/trash.h"

namespace fileservice {

inline constexpr size_t kEventRing = 500;
inline constexpr size_t kMaxJobs = 8;

inline const base::Error& ErrNotConnected = base::Sentinel("remote file endpoint not connected");
inline const base::Error& ErrUnknownMethod = base::Sentinel("unknown file service method");

// 16 random bytes as 32 lowercase hexadecimal digits: the service's identifiers.
base::Result<std::string> NewID(base::RandomSource& random = base::SystemRandom());

// A method's answer: `result` is JSON null when there is none; a failed method may still carry
// one.
struct CallAnswer {
  Json result = nullptr;
  std::optional<base::Error> error;
};

// The side of a service that needs its peer: the methods that go through the wire, and the
// mirror that takes the service's own events to the peer. Whoever gives the service a wire
// provides it.
class RemoteEndpoint {
 public:
  virtual ~RemoteEndpoint() = default;
  // "select", "offers", "manifest", "paste" and "reviewNames".
  virtual CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args) = 0;
  virtual void SendEvent(const std::string& event_json) = 0;
  // A method of the peer's service, for the local API's side "remote".
  virtual CallAnswer Forward(const base::Context& ctx, std::string_view method,
                             const Json* args) = 0;
};

// The file service's state and its method dispatcher: the event ring that clients poll, the
// questions that jobs put to the user, the job table shared by every kind of job, and the running
// searches. The local file API and (with a wire) the peer's calls both come through `Call`.
class Service {
 public:
  using GuardRelease = std::function<void()>;

  // A service without a wire. It closes itself when `ctx` ends.
  static std::unique_ptr<Service> NewServiceWithPrivateGuards(
      const base::Context& ctx, std::vector<GuardRelease> guard_releases);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args);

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
  // full table cancels the context at once and fails with `full`, the starter's own words.
  base::Result<std::pair<std::string, base::Context>> EnterJob(const base::Error& full);
  // Called by a job's own task when it has ended, after its end event.
  void LeaveJob(const std::string& job);

  // Gives the service its wire, before the API serves; once only.
  void AttachRemote(std::shared_ptr<RemoteEndpoint> remote);
  bool HasWire() const { return remote_ != nullptr; }
  // Calls `method` of the peer's service; without a wire ErrNotConnected.
  CallAnswer CallRemote(const base::Context& ctx, std::string_view method, const Json* args);
  bool GrantedRemoteOnly() const { return false; }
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

  Service(const base::Context& ctx, std::vector<GuardRelease> guard_releases);

  CallAnswer Info();
  CallAnswer Decide(const std::string& question, const Decision& decision);
  CallAnswer StartSearch(const std::string& root, const std::string& query, bool include_hidden);
  std::shared_ptr<SearchJob> FindSearch(const std::string& id);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<RemoteEndpoint> remote_;
  bool diagnostics_ = false;
  TrashFunc trash_ = NativeTrash;
  std::thread closer_;

  std::mutex mu_;
  std::map<std::string, base::CancelFunc> jobs_;
  std::map<std::string, std::shared_ptr<SearchJob>> searches_;
  std::vector<std::thread> walkers_;
  std::map<std::string, std::shared_ptr<DecisionSlot>> questions_;
  std::map<std::string, ServiceEvent> pending_;
  std::map<std::string, Json> reviews_;
  std::deque<ServiceEvent> events_;
  uint64_t sequence_ = 0;
  std::vector<GuardRelease> guard_releases_;
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_H_
