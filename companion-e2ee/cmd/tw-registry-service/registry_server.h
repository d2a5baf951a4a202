#ifndef COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_REGISTRY_SERVER_H_
#define COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_REGISTRY_SERVER_H_

// The Registry service as a program: a TCP server with one I/O thread and a coroutine per
// connection, whose worker pool runs the executions, which block. The program reads each opening
// line itself, as a relay's dispatch would, and hands a Registry line to the front end; any other
// line, or none, closes the connection with nothing sent.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/tcp_server.h"
#include "companion-e2ee/cmd/tw-registry-service/file_key_custody.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/file_store.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"
#include "companion-e2ee/cspregistryv2/server/service.h"
#include "companion-e2ee/cspregistryv2/server/time_health.h"

namespace twregistryservice {

inline constexpr int kDefaultInflight = 8;
inline constexpr int kDefaultPostgresPool = 8;
inline constexpr int64_t kDefaultKeyLifetimeMS = int64_t{30} * 24 * 3600 * 1000;

struct Options {
  std::string listen;
  std::string audience;
  std::string signing_key;
  std::string state;
  // Either `state` or `postgres`, the libpq connection text of the database.
  std::string postgres;
  int postgres_pool = kDefaultPostgresPool;
  // The Registry bootstrap material that security node statements are issued under.
  std::string bootstrap_profile;
  std::string bootstrap_manifest;
  std::string bootstrap_update;
  std::string bootstrap_endpoint_id;
  // The exact encoding of the media access description served by "media_transport".
  std::string media_transport;
  std::vector<std::string> accept_realms;
  int inflight = kDefaultInflight;
  std::string relay_recommendation;
  // Unix ms; both or neither.
  std::optional<uint64_t> key_not_before;
  std::optional<uint64_t> key_not_after;
};

// Parses the arguments after the program name. Errors and help go to `output`.
base::Result<Options> ParseOptions(std::span<const std::string> args, base::Writer& output);

// How often the server reads its clocks to see a step of the wall clock between requests.
inline constexpr std::chrono::seconds kTimeReadingPeriod{1};

class RegistryServer {
 public:
  // Opens the state, the key and the listening socket and starts serving. The service reads its
  // time from `clock`, the system's wall clock when it is empty, and measures durations, waits
  // and the time readings kept every kTimeReadingPeriod on `continuous`, the system's
  // continuous clock when it is empty.
  static base::Result<std::unique_ptr<RegistryServer>> Start(
      const Options& options, cspregistryv2::LogLine log = {},
      std::shared_ptr<cspregistryv2::ServiceClock> clock = nullptr,
      std::shared_ptr<continuous::Clock> continuous = nullptr);
  // Stops and waits for every connection and execution to end.
  ~RegistryServer();
  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;

  // "HOST:PORT" with the port the system chose for port 0.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  cspregistryv2::Service& service() { return *service_; }
  // Ends accepting and closes every open connection. Any thread, any number of times.
  void Stop();
  // Blocks until Stop has been called and the server has wound down.
  void Wait();

 private:
  RegistryServer() = default;

  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket& socket, base::Context ctx);
  boost::asio::awaitable<void> KeepTimeReadings(base::Context ctx);

  std::shared_ptr<FileKeyCustody> custody_;
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority_;
  std::shared_ptr<cspregistryv2::FileStateStore> store_;
  std::shared_ptr<cspregistryv2::RelayControlService> relay_control_;
  std::unique_ptr<cspregistryv2::Engine> engine_;
  std::shared_ptr<continuous::Clock> continuous_;
  std::unique_ptr<cspregistryv2::WallStepHealth> health_;
  std::unique_ptr<cspregistryv2::Service> service_;

  // Its workers run the executions; Wait destroys it, which waits for every connection.
  std::unique_ptr<base::TcpServer> server_;
  base::CancelFunc stop_ticking_;
  std::string address_;
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::atomic<bool> joined_{false};
};

// The program: serves until SIGTERM or SIGINT. Returns the exit status.
int Main(std::span<const std::string> args, base::Writer& out, base::Writer& err);

}  // namespace twregistryservice

#endif  // COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_REGISTRY_SERVER_H_
