#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_SERVICE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_SERVICE_H_

// The Registry front end: reads exactly one length-prefixed request from a connection whose
// opening line named the Registry, charges the sender, has the request executed (here by the
// engine, or by a control node), and writes exactly one reply of 8196 bytes at a release time
// drawn from four fixed buckets. A failed request gets no bytes at all; the front end still waits
// for the drawn release time, so the peer learns nothing from the timing either.
//
// Lock order: the execution lock, then the engine's own locks, then the rate limiter's.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/execution_lock.h"
#include "companion-e2ee/cspregistryv2/server/rate.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

inline constexpr std::string_view kRegistryOpeningPrefix = "TW-REGISTRY/2 client ";
inline constexpr size_t kRegistryLineSize = 86;
inline constexpr size_t kReplyFrameSize = 8196;
inline constexpr size_t kMaxReplyResponseSize = 8192;
inline constexpr size_t kMaxFixedRequestSize = 16384;
inline constexpr std::string_view kForwardMethod = "registry.forward_request";

inline const base::Error& ErrConnectionRejected = base::Sentinel("Registry v2 connection rejected");
inline const base::Error& ErrSourceAddressUnavailable =
    base::Sentinel("Registry v2 source address unavailable");
inline const base::Error& ErrSourceAddressRejected =
    base::Sentinel("Registry v2 source address rejected");
inline const base::Error& ErrSourceUnavailable = base::Sentinel("Registry v2 source unavailable");
inline const base::Error& ErrRequestLengthUnavailable =
    base::Sentinel("Registry v2 request length unavailable");
inline const base::Error& ErrRequestLengthRejected =
    base::Sentinel("Registry v2 request length rejected");
inline const base::Error& ErrRequestFramingRejected =
    base::Sentinel("Registry v2 request framing rejected");
inline const base::Error& ErrFixedResponseWrite =
    base::Sentinel("Registry v2 fixed response write failed");
inline const base::Error& ErrFixedRequestRejected =
    base::Sentinel("Registry v2 fixed request rejected");
inline const base::Error& ErrReleaseEntropy =
    base::Sentinel("Registry v2 release entropy unavailable");
inline const base::Error& ErrReleaseWait = base::Sentinel("Registry v2 release wait failed");
inline const base::Error& ErrResponseSize = base::Sentinel("Registry v2 response size rejected");
inline const base::Error& ErrResponsePadding =
    base::Sentinel("Registry v2 response padding unavailable");
inline const base::Error& ErrBucketEntropy =
    base::Sentinel("Registry v2 bucket entropy unavailable");
inline const base::Error& ErrBucketRejectionLimit =
    base::Sentinel("Registry v2 bucket rejection limit reached");
inline const base::Error& ErrTimeRequestRateLimited =
    base::Sentinel("Registry time request rate limited");
inline const base::Error& ErrRelayControlUnavailable =
    base::Sentinel("Registry Relay control unavailable");

// The service's wall clock, and a wait for a moment on it.
class ServiceClock : public continuous::WallClock {
 public:
  // Resumes once Now() has reached `at`; fails when it cannot wait for it.
  virtual boost::asio::awaitable<base::Status> WaitUntil(continuous::WallTime at) = 0;
};

// Reads `wall` and lets the time until a moment pass on `continuous` (the system's continuous
// clock when null), reading the wall clock again after each wait. A moment more than a second
// away cannot be a release time, so it is refused rather than waited for.
std::unique_ptr<ServiceClock> NewSystemServiceClock(
    continuous::WallClock& wall, std::shared_ptr<continuous::Clock> continuous = nullptr);

// The relay control channel to a node that executes forwarded requests.
class NodeClient {
 public:
  struct Reply {
    base::Bytes body;
    // Empty when the node answered.
    std::string code;
  };
  virtual ~NodeClient() = default;
  // `body` stays valid until the call returns.
  virtual boost::asio::awaitable<base::Result<Reply>> Call(base::Context ctx, std::string method,
                                                           base::ByteSpan body) = 0;
};

// The forwarded request, as the control node receives it.
struct nodeRegistryForward {
  cspwire::ByteString Request;
  std::string Source;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Request", &nodeRegistryForward::Request),
      cspwire::Field(2, "Source", &nodeRegistryForward::Source),
  };

  // Whether the source is a usable unicast IP text and the sizes are in bounds.
  bool source() const;
};

// True exactly for "TW-REGISTRY/2 client ", 64 lower-case hexadecimal digits and a line feed.
bool validRegistryLine(std::string_view line);

// One of 225, 250, 275 or 300 ms, drawn without bias from `random`.
base::Result<std::chrono::milliseconds> chooseRegistryBucket(base::RandomSource* random);

// The sender's address as the rate limits key it: 4 bytes for IPv4 and IPv4-mapped IPv6.
base::Result<SourceAddress> SourceOfEndpoint(const std::optional<cspcarrier::Address>& remote);

// The buffered reader of one connection: the dispatch reads the opening line through it, and the
// front end the request behind it, so that bytes the client sent past its request are seen.
class PreparedReader {
 public:
  // The most that is received ahead of the reads; a line longer than this is never read.
  static constexpr size_t kCapacity = 65536;
  explicit PreparedReader(cspcarrier::Connection& connection) : connection_(connection) {}
  PreparedReader(const PreparedReader&) = delete;
  PreparedReader& operator=(const PreparedReader&) = delete;
  ~PreparedReader() {
    if (buffer_) base::Wipe(buffer_.get(), touched_);
  }

  // A line with its line feed, at most `max` bytes.
  boost::asio::awaitable<base::Result<std::string>> ReadLine(size_t max);
  boost::asio::awaitable<base::Status> ReadFull(base::MutableByteSpan out);
  // Bytes received and not yet read.
  size_t Buffered() const { return end_ - begin_; }

 private:
  boost::asio::awaitable<base::Status> Fill();

  cspcarrier::Connection& connection_;
  // One block for the connection's whole life: a receive neither allocates nor passes over bytes
  // it does not write, which in an unoptimised build cost more than the request's execution.
  // [begin_, end_) is unread; bytes below `touched_` may have held received data.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t touched_ = 0;
};

// What whoever builds the service chooses; fixed once the service exists.
struct ServiceSettings {
  // Local execution; may be empty when `forward_node` is set. Must outlive the service.
  Engine* engine = nullptr;
  // When set, every request goes to a control node and the engine is not used.
  std::shared_ptr<NodeClient> forward_node;
  std::shared_ptr<ServiceClock> clock;
  // What a connection's read window and a request's wait for the execution lock are measured on;
  // the system's continuous clock when null.
  std::shared_ptr<continuous::Clock> continuous;
  // Both must outlive the service.
  base::RandomSource* bucket_random = nullptr;
  base::RandomSource* padding_random = nullptr;
  std::shared_ptr<RegistryRateLimiter> rates;
  // How many requests may execute at once.
  int inflight = 1;
  // The engine runs on storage rows: executions run side by side without the execution lock.
  bool row_level = false;
  // Any error makes the request produce no reply.
  TimeHealth time_health;
  // Where executions run, since they block (the execution lock is waited for, the store flushes
  // to disk); on the caller's thread when unset. Must outlive the service.
  base::WorkerPool* workers = nullptr;
  // The process's standard log; stderr when unset.
  LogLine log;
};

class Service {
 public:
  struct FixedReply {
    // Empty: nothing is sent.
    std::optional<base::SecureBytes> frame;
    continuous::WallTime release;
  };

  static base::Result<std::unique_ptr<Service>> New(ServiceSettings settings);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves the one request of `connection`. `reader` is positioned after `line` (the opening line
  // with its line feed); `dispatch_start` is the reading of the settings' continuous clock when
  // the dispatch took the connection. No error: a reply was written or nothing had to be sent.
  // The caller closes the connection afterwards.
  boost::asio::awaitable<base::Status> ServePreparedConnection(cspcarrier::Connection* connection,
                                                               PreparedReader* reader,
                                                               std::string line,
                                                               int64_t dispatch_start);

  boost::asio::awaitable<base::Result<FixedReply>> processFixedRequestFromSource(
      base::ByteSpan request, continuous::WallTime receipt, SourceAddress source);
  boost::asio::awaitable<base::Result<FixedReply>> forwardFixedRequest(base::ByteSpan request,
                                                                       const SourceAddress& source);
  bool admitAnonymousSource(const SourceAddress& source);

  uint64_t rejected_source_rate() const { return rejected_source_rate_.load(); }
  uint64_t rejected_execution_capacity() const { return rejected_execution_capacity_.load(); }
  uint64_t rejected_deadline() const { return rejected_deadline_.load(); }
  // How many executions hold an in-flight slot now, and the most that ever did at once.
  int executing() const { return inflight_used_.load(); }
  int most_executing() const { return inflight_peak_.load(); }

  // For tests that hold the execution lock.
  ExecutionLock& execution_mutex() { return execution_lock_; }

 private:
  explicit Service(ServiceSettings settings) : settings_(std::move(settings)) {}

  bool takeSlot();
  void freeSlot();
  // Runs the request under the run guard; the execution lock is taken and released here.
  base::Result<base::Bytes> execute(base::ByteSpan request, continuous::WallTime receipt,
                                    const SourceAddress& source);
  base::Result<FixedReply> buildReply(base::Bytes& response, continuous::WallTime release);
  void log(const std::string& line) const;

  const ServiceSettings settings_;
  ExecutionLock execution_lock_;
  std::atomic<int> inflight_used_{0};
  std::atomic<int> inflight_peak_{0};
  std::atomic<uint64_t> rejected_source_rate_{0};
  std::atomic<uint64_t> rejected_execution_capacity_{0};
  std::atomic<uint64_t> rejected_deadline_{0};
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_SERVICE_H_
