#ifndef COMPANION_E2EE_LANLINK_DISCOVERY_H_
#define COMPANION_E2EE_LANLINK_DISCOVERY_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "companion-e2ee/lanlink/descriptor.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

// LAN discovery: one link program finds another endpoint's LAN descriptor on the local network
// without any outside service. The advertising side runs a UDP responder that hands its one
// descriptor only to queries authenticated with a pre-shared key; the discovering side sends one
// authenticated query to a known address and takes the first authenticated answer that echoes
// its nonce. A failed or rate-limited query gets no answer at all. The commands lan-advertise and
// lan-discover drive the two sides.
namespace lanlink {

inline const base::Error& ErrKeySize =
    base::Sentinel("32 to 128 byte LAN discovery authentication key required");
inline const base::Error& ErrDatagramBound =
    base::Sentinel("bounded LAN discovery datagram size required");
inline const base::Error& ErrRateBound = base::Sentinel("bounded LAN discovery rate required");
inline const base::Error& ErrWildcardBind =
    base::Sentinel("wildcard LAN discovery bind requires explicit opt-in");
inline const base::Error& ErrNonLoopbackBind =
    base::Sentinel("non-loopback LAN discovery bind requires explicit opt-in");
inline const base::Error& ErrTargetRequired = base::Sentinel("LAN discovery target required");
inline const base::Error& ErrQueryLifetime =
    base::Sentinel("bounded LAN discovery query lifetime required");
inline const base::Error& ErrQueryTooLarge = base::Sentinel("LAN discovery query exceeds bound");
inline const base::Error& ErrNotFound = base::Sentinel("authenticated LAN endpoint not found");

inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1:41971";
// Once the rate table holds this many sources, windows older than a minute are dropped before a
// new source is added, so that spoofed sources cannot grow it without bound.
inline constexpr size_t kRateTableSweep = 4096;

struct DiscoveryServerConfig {
  std::string BindAddress;  // empty: kDefaultBindAddress
  bool AllowLANBind = false;
  base::SecureBytes AuthenticationKey;  // 32 to 128 bytes
  lanlink::Descriptor Descriptor;
  int MaxDatagramBytes = 0;                // 0 or less: 8192; then 1024 to 65536
  int MaxQueriesPerMinute = 0;             // 0 or less: 120; then at most 10,000
  continuous::WallClock* Clock = nullptr;  // null: the system's wall clock
};

// The responder: from StartDiscovery until Close it answers queries one after another on one
// task of its own. Its descriptor and key never change while it runs, so only the rate table and
// the stop report are shared, under one mutex.
class DiscoveryServer {
 public:
  ~DiscoveryServer();
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  // The bound local address, "127.0.0.1:41971" for instance.
  std::string Addr() const { return addr_; }
  // The failure that stopped the responder by itself; nothing once Close has run or `ctx` ends
  // first. At most one failure is ever reported.
  std::optional<base::Error> WaitError(const base::Context& ctx);
  // Stops the responder and closes the socket; later calls do nothing.
  base::Status Close();

  // How many sources the rate table holds, for tests.
  size_t rateSourcesForTesting();

 private:
  friend base::Result<std::unique_ptr<DiscoveryServer>> StartDiscovery(
      DiscoveryServerConfig config);
  struct Window {
    continuous::WallTime start;
    int count = 0;
  };
  explicit DiscoveryServer(DiscoveryServerConfig config) : config_(std::move(config)) {}
  void respond(const base::Context& ctx);
  bool allow(const std::string& source, continuous::WallTime now);

  const DiscoveryServerConfig config_;
  base::UniqueFd socket_;
  std::string addr_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Window> rates_;
  std::optional<base::Error> stop_error_;
  bool closed_ = false;

  base::JobRunner runner_{base::Context()};
};

// Validates the configuration, binds (loopback unless AllowLANBind) and starts the responder.
base::Result<std::unique_ptr<DiscoveryServer>> StartDiscovery(DiscoveryServerConfig config);

// One authenticated query to `target` (host:port) and the first authenticated answer to it,
// validated at the clock's time. 0 for the size and the lifetime select 8192 bytes and 5 s, a
// null clock the system's wall clock. The wait ends with the lifetime, measured on
// `continuous_clock` (null: the system's), or `ctx`, whichever is first: ErrNotFound.
base::Result<Descriptor> Discover(const base::Context& ctx, std::string_view target,
                                  base::ByteSpan key, int max_datagram_bytes,
                                  std::chrono::nanoseconds lifetime, continuous::WallClock* clock,
                                  continuous::Clock* continuous_clock = nullptr);

}  // namespace lanlink

#endif  // COMPANION_E2EE_LANLINK_DISCOVERY_H_
