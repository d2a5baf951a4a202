#ifndef COMPANION_E2EE_INTERNETRELAY_SERVER_H_
#define COMPANION_E2EE_INTERNETRELAY_SERVER_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/tcp_server.h"
#include "base/worker_pool.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/config.h"
#include "companion-e2ee/internetrelay/conn.h"
#include "companion-e2ee/internetrelay/deadline_clock.h"
#include "companion-e2ee/internetrelay/event.h"
#include "companion-e2ee/internetrelay/rate_table.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace internetrelay {

inline const base::Error& ErrRelayDraining = base::Sentinel("relay draining");
inline const base::Error& ErrRouteAlreadyRegistered = base::Sentinel("route already registered");
inline const base::Error& ErrLocatorUnavailable = base::Sentinel("locator unavailable");
inline const base::Error& ErrRelayCapacityReached = base::Sentinel("relay capacity reached");
inline const base::Error& ErrRegistrationExpired = base::Sentinel("registration expired");
inline const base::Error& ErrRegistrationReplaced =
    base::Sentinel("registration replaced by same endpoint");
inline const base::Error& ErrEndpointUnavailable = base::Sentinel("endpoint unavailable");
inline const base::Error& ErrRelayV2Unavailable = base::Sentinel("Relay v2 unavailable");

// The relay server: pairs endpoints with controllers that reach it over TCP and forwards between
// them, and answers identity, resolve and control connections. The LAN rendezvous runs it on the
// loopback interface. It serves on a `base::TcpServer` with one I/O thread, a coroutine per
// admitted connection; registry calls run on that server's workers, relay v2 admission calls on a
// proof pool of their own. Paired connections write to each other's sockets and the proof slots
// are counted without a lock, which the single I/O thread makes safe.
//
// `mu_` guards the tables, the rate table and `draining_`; it is held only for map work.
// `identity_random_mu_` serialises the identity response timing; the two are never held together.
//
// `Dispatch` (server.cc) reads what a connection asks for and hands it to one protocol, each in a
// file of its own: server_tls.cc (TLS pass-through), server_control.cc, server_relay_v1.cc
// (relay v1 registration), server_identity.cc, server_resolve.cc, server_relay_v2.cc with
// server_relay_v2_initial.cc and server_relay_v2_post_join.cc; server_pairing.cc keeps the
// tables that registrations wait in and the frame forwarding of paired sides.
class Server : public std::enable_shared_from_this<Server> {
 public:
  static constexpr int kPendingAdmissionSlots = 512;

  static std::shared_ptr<Server> New(Config config);
  // With the continuous clock every wait, expiry and rate window is measured on, and the wall
  // clock that the identity registries are given: for tests that step them.
  static std::shared_ptr<Server> NewWithClocks(Config config,
                                               std::shared_ptr<continuous::Clock> clock,
                                               std::shared_ptr<continuous::WallClock> wall_clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("[v6]:port" for IPv6; a port of 0 takes a free one), a loopback
  // address unless `allow_non_loopback` is given, and serves until `Close`. Once, before the
  // calls below; a refused address leaves the server as it was.
  base::Status Listen(std::string_view address, bool allow_non_loopback = false);
  // "127.0.0.1:PORT" ("[::1]:PORT") with the port listened on; empty before `Listen`.
  const std::string& Address() const { return address_; }
  // Refuses new connections and registrations, fails waiting registrations with "relay draining"
  // and waits until every admitted connection has ended or `ctx` ends (its error).
  base::Status Drain(const base::Context& ctx);
  // Stops listening and closes every admitted connection; later calls do nothing. Destroying the
  // server closes it and waits until every connection has ended.
  void Close();
  // After a test stepped the continuous clock: every wait looks at it again; `done` runs once they
  // have, on the I/O thread (at once before `Listen`, when nothing waits).
  void ClockStepped(std::function<void()> done = {});

  // Whether `Drain` or `Close` has begun.
  bool Draining();

  // The product acknowledgement this relay answers registrations with (empty: the plain "OK").
  // Set by the deployment that runs the relay; any thread.
  void SetProductAcknowledgement(base::Bytes acknowledgement);
  // Relay v2 registrations refused because no proof-execution slot came free before their
  // proof deadline.
  int64_t rejectedProofCapacity() const { return rejected_proof_capacity_.load(); }
  // Relay v2 registrations waiting for a proof-execution slot now.
  int64_t proofSlotWaiters() const { return proof_slot_waiters_.load(); }

  static constexpr int kProofExecutionSlots = 16;
  // The identity registries' calls that may run at once.
  static constexpr int kRegistryCallWorkers = 2;

  const Config& config() const { return config_; }

 private:
  struct PairResult;
  struct WaitingPeer;
  struct Registered;
  struct TakenEndpoint;
  class AdmissionSlot;

  Server(Config config, std::shared_ptr<continuous::Clock> clock,
         std::shared_ptr<continuous::WallClock> wall_clock);

  // The TCP server's admission hook: takes a pending-admission slot, which the connection's
  // coroutine adopts.
  base::Status Admit();
  boost::asio::awaitable<void> ServeAdmitted(boost::asio::ip::tcp::socket& socket,
                                             base::Context ctx);
  boost::asio::awaitable<void> Dispatch(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<AdmissionSlot> slot);
  boost::asio::awaitable<void> ServeRegistration(std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<AdmissionSlot> slot,
                                                 relaywire::RegistrationLine line);
  boost::asio::awaitable<void> ServeTls(std::shared_ptr<Conn> conn,
                                        std::shared_ptr<AdmissionSlot> slot);
  boost::asio::awaitable<void> ServeIdentity(std::shared_ptr<Conn> conn);
  boost::asio::awaitable<void> ServeResolve(std::shared_ptr<Conn> conn, std::string locator);
  boost::asio::awaitable<void> ServeControl(std::shared_ptr<Conn> conn,
                                            std::shared_ptr<AdmissionSlot> slot,
                                            base::Bytes records);
  boost::asio::awaitable<base::Status> handleRelayV2(std::shared_ptr<Conn> conn,
                                                     std::string line, int64_t accepted_at,
                                                     std::shared_ptr<AdmissionSlot> slot);
  boost::asio::awaitable<base::Status> handleInitialRelayV2(std::shared_ptr<Conn> conn,
                                                            const std::string& line,
                                                            const std::string& role,
                                                            const std::string& route_field,
                                                            int64_t proof_deadline,
                                                            std::shared_ptr<AdmissionSlot> slot);
  boost::asio::awaitable<base::Status> handlePostJoinRelayV2(std::shared_ptr<Conn> conn,
                                                             const std::string& line,
                                                             const std::string& role,
                                                             const std::string& route_field,
                                                             int64_t proof_deadline,
                                                             std::shared_ptr<AdmissionSlot> slot);
  // Runs `call` in a proof-execution slot, waiting for one no longer than `deadline`.
  boost::asio::awaitable<base::Status> verifyRelayAdmission(int64_t deadline,
                                                            std::function<base::Status()> call);
  void releaseProofSlot();
  // The local reading at which a registration that expires at `expires_ms` (Unix ms, read as
  // `now_ms`) ends.
  int64_t localExpiry(uint64_t expires_ms, uint64_t now_ms) const;
  boost::asio::awaitable<bool> authorizeLocatorRegistration(const std::string& role,
                                                            const std::string& locator,
                                                            const base::Bytes& proof);

  bool allow(const Conn& conn);
  base::Result<Registered> registerPeer(std::shared_ptr<Conn> conn, const std::string& mode,
                                        const std::string& role, const std::string& handle,
                                        const std::string& locator, int64_t expiry,
                                        base::Bytes acknowledgement = {});
  boost::asio::awaitable<base::Result<PairResult>> waitForPair(std::shared_ptr<WaitingPeer> peer);
  base::Result<TakenEndpoint> takeEndpoint(const std::string& handle, const std::string& mode);
  // Under mu_.
  void removeWaiting(const std::shared_ptr<WaitingPeer>& peer);
  void sweepExpired(int64_t now);
  void deliver(const std::shared_ptr<WaitingPeer>& peer, PairResult result);

  boost::asio::awaitable<void> proxyRaw(std::shared_ptr<Conn> controller,
                                        std::shared_ptr<Conn> endpoint, base::Bytes replay);
  boost::asio::awaitable<void> proxyFrames(std::shared_ptr<Conn> self, std::shared_ptr<Conn> peer,
                                           bool self_is_controller);
  boost::asio::awaitable<std::shared_ptr<Conn>> dialControlProxy();

  // A registry call, on the TCP server's workers.
  template <typename R>
  boost::asio::awaitable<R> Blocking(std::function<R()> work);
  // The executor of the server's events and alarms: the one I/O thread's.
  const boost::asio::any_io_executor& executor() const { return clock_->executor(); }

  const Config config_;
  // Set by Listen, before any connection; with it the deadline clock and `done_`, which need its
  // executor.
  std::unique_ptr<base::TcpServer> server_;
  std::string address_;
  // The relay v2 admission calls, which may block for long, apart from the registries' calls;
  // made only when an authority is configured.
  std::unique_ptr<base::WorkerPool> proof_pool_;
  std::shared_ptr<continuous::Clock> continuous_;
  std::shared_ptr<DeadlineClock> clock_;
  std::shared_ptr<continuous::WallClock> wall_clock_;
  std::shared_ptr<Event> done_;

  std::mutex identity_random_mu_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<WaitingPeer>> waiting_;
  std::map<std::string, std::shared_ptr<WaitingPeer>> locators_;
  std::map<std::string, std::shared_ptr<WaitingPeer>> locator_controllers_;
  RateTable rates_;
  bool draining_ = false;

  std::atomic<int> pending_admission_{0};
  std::atomic<int64_t> control_connections_{0};
  std::atomic<bool> closed_{false};

  base::Bytes product_acknowledgement_;  // under mu_
  // Touched on the I/O thread only.
  int proof_executions_ = 0;
  std::deque<std::shared_ptr<Event>> proof_waiters_;
  std::atomic<int64_t> rejected_proof_capacity_{0};
  std::atomic<int64_t> proof_slot_waiters_{0};
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_SERVER_H_
