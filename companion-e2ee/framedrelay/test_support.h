/*
 * Supplies record types, a frame builder, two connected sockets and a way to run a coroutine in
 * the background. SocketPair makes a real TCP connection inside the process, whose ends the tests
 * then wrap in framing. Spawned starts a task at once and keeps its result in a state block shared
 * with the completion handler, so Get may be awaited before or after the task ends. That block has
 * no lock, so the task and its reader must not run on different threads at the same time.
 */
#ifndef COMPANION_E2EE_FRAMEDRELAY_TEST_SUPPORT_H_
#define COMPANION_E2EE_FRAMEDRELAY_TEST_SUPPORT_H_

// Records with the session protocol's member names, and a loopback socket pair, for the tests of
// the framed relay client.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/asio_context.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/framedrelay/connection.h"

namespace framedrelay {

// A handshake record; only its shape matters here.
struct Hello {
  std::string name;
  int64_t step = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &Hello::name),
      jsonrecord::Member("step", &Hello::step),
  };
};

// The secure frame's members as the session protocol names them.
struct SecureFrame {
  int64_t Version = 0;
  std::string Profile;
  std::string SessionID;
  std::string RequestID;
  std::string Direction;
  uint64_t Sequence = 0;
  std::string Category;
  int64_t DeadlineUnixMS = 0;
  int64_t CiphertextLength = 0;
  std::string Ciphertext;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &SecureFrame::Version),
      jsonrecord::Member("profile", &SecureFrame::Profile),
      jsonrecord::Member("session_id", &SecureFrame::SessionID),
      jsonrecord::Member("request_id", &SecureFrame::RequestID),
      jsonrecord::Member("direction", &SecureFrame::Direction),
      jsonrecord::Member("sequence", &SecureFrame::Sequence),
      jsonrecord::Member("category", &SecureFrame::Category),
      jsonrecord::Member("deadline_unix_ms", &SecureFrame::DeadlineUnixMS),
      jsonrecord::Member("ciphertext_length", &SecureFrame::CiphertextLength),
      jsonrecord::Member("ciphertext", &SecureFrame::Ciphertext),
  };
};

// Frames built here differ only in request ID and direction. Category and DeadlineUnixMS keep
// their defaults, an empty string and 0.
inline SecureFrame Secure(std::string request_id, std::string direction) {
  SecureFrame f;
  f.Version = 1;
  f.Profile = "p";
  f.SessionID = "s";
  f.RequestID = std::move(request_id);
  f.Direction = std::move(direction);
  f.Sequence = 1;
  f.Ciphertext = "AAAA";
  f.CiphertextLength = 3;
  return f;
}

// Two ends of one loopback TCP connection on the caller's executor.
inline cspcarrier::Task<std::pair<cspcarrier::ConnectionPtr, cspcarrier::ConnectionPtr>>
SocketPair() {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide;
  // local_endpoint() then tells the client which one it got.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  // The acceptor is already listening, so the system can complete the connect before accept is
  // called. That lets the two steps follow each other in one coroutine.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{cspcarrier::WrapTcp(std::move(client)),
                      cspcarrier::WrapTcp(std::move(server))};
}

// A coroutine started now whose result is awaited later.
template <typename T>
class Spawned {
 public:
  Spawned(const cspcarrier::Executor& executor, cspcarrier::Task<T> task)
      : state_(std::make_shared<State>(executor)) {
    // The handler holds the state itself, so the task may finish after this object is gone. The
    // value is stored before the cancel because a woken Get looks for it.
    boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr, T value) {
      state->value = std::move(value);
      state->wake.cancel();
    });
  }
  bool ready() const { return state_->value.has_value(); }
  // With the value already there the loop is skipped, so a cancel that found no waiter is not
  // missed. This object must outlive the returned task, which reads state_ again after each wait.
  cspcarrier::Task<T> Get() {
    while (!state_->value) {
      boost::system::error_code ec;
      // A cancelled wait completes with an error code; taking it in ec keeps it from being thrown.
      co_await state_->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Copies the value, so ready() stays true and Get can be awaited again.
    co_return *state_->value;
  }

 private:
  struct State {
    // With the latest possible expiry the timer serves as an event that cancel() fires.
    explicit State(const cspcarrier::Executor& executor)
        : wake(executor, cspcarrier::TimePoint::max()) {}
    boost::asio::steady_timer wake;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace framedrelay

#endif  // COMPANION_E2EE_FRAMEDRELAY_TEST_SUPPORT_H_
