#ifndef COMPANION_E2EE_INTERNETRELAY_SERVER_INTERNAL_H_
#define COMPANION_E2EE_INTERNETRELAY_SERVER_INTERNAL_H_

// What the server's protocol files (server_*.cc) share: the records of the pairing tables, the
// admission slot, the blocking calls and the steps every relay v2 registration takes. Nothing
// beyond the server includes it.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internetrelay/conn.h"
#include "companion-e2ee/internetrelay/event.h"
#include "companion-e2ee/internetrelay/server.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace internetrelay {

inline constexpr size_t kRawCopyBuffer = 32768;

inline int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

struct Server::PairResult {
  std::shared_ptr<Conn> peer;  // null when the peer forwards from its own task
  std::shared_ptr<Event> end;
  std::optional<base::Error> err;
};

struct Server::WaitingPeer {
  std::shared_ptr<Conn> conn;
  std::string mode;
  std::string role;
  std::string handle;
  std::string locator;
  int64_t expires_at = 0;
  // What a post-join endpoint receives once a controller takes it; the server's own copy.
  base::Bytes acknowledgement;
  std::shared_ptr<Event> ready;
  std::optional<PairResult> result;  // under mu_
};

struct Server::Registered {
  std::shared_ptr<WaitingPeer> waiting;  // set when the registration waits
  std::shared_ptr<Conn> peer;
  std::shared_ptr<Event> end;
};

struct Server::TakenEndpoint {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Event> end;
  base::Bytes acknowledgement;
};

// A connection's hold on one of the pending-admission slots, given back at most once. It adopts
// the slot that `Admit` took when the connection was accepted.
class Server::AdmissionSlot {
 public:
  explicit AdmissionSlot(std::atomic<int>& pending) : pending_(pending) {}
  ~AdmissionSlot() { Release(); }
  void Release() {
    if (!released_.exchange(true)) pending_.fetch_sub(1);
  }

 private:
  std::atomic<int>& pending_;
  std::atomic<bool> released_{false};
};

template <typename R>
boost::asio::awaitable<R> Server::Blocking(std::function<R()> work) {
  co_return co_await server_->workers().Run(std::move(work));
}

// ---- relay v2 steps
// ------------------------------------------------------------------------------

struct RelayV2Object {
  base::SecureBytes bare;
  base::Bytes framed;
};

// One object behind the line: its length, then at most `maximum` bytes.
boost::asio::awaitable<base::Result<RelayV2Object>> readRelayV2Object(std::shared_ptr<Conn> conn,
                                                                      size_t maximum);

struct RelayV2Possession {
  base::SecretArray<64> signature;
  std::array<uint8_t, 32> challenge{};
};

// Sends the challenge line and reads the 64 signature bytes, and nothing behind them.
boost::asio::awaitable<base::Result<RelayV2Possession>> relayV2Possession(
    std::shared_ptr<Conn> conn);

inline bool Equal32(base::ByteSpan got, base::ByteSpan want) {
  return got.size() == 32 && want.size() == 32 && base::ConstantTimeEqual(got, want);
}

// Fires a pair's end signal on every way out of the side that forwards, so the waiting side's
// handler ends with it.
struct FireOnExit {
  std::shared_ptr<Event> end;
  ~FireOnExit() {
    if (end) end->Fire();
  }
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_SERVER_INTERNAL_H_
