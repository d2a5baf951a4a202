#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_SERVER_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_SERVER_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"

namespace twlink {

// The owner's server on its Unix listener, in the shape of base::TcpServer (which listens on TCP
// only): one I/O thread, a coroutine per connection on a strand of its own, a worker pool for
// the handlers that wait on sessions. What a connection's coroutine throws ends that connection.
class OwnerServer {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using Connection = std::function<boost::asio::awaitable<void>(Socket& socket, base::Context)>;

  // Serves the listening descriptor `listener` once Start runs.
  OwnerServer(base::UniqueFd listener, int workers);
  // Closes, then waits for every connection's coroutine and the threads to end.
  ~OwnerServer();
  OwnerServer(const OwnerServer&) = delete;
  OwnerServer& operator=(const OwnerServer&) = delete;

  base::WorkerPool& workers();
  void Start(Connection connection);
  // Stops accepting; open connections go on. From any thread but the server's own I/O thread
  // (it waits for that thread to shut the listener).
  void StopAccepting();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_SERVER_H_
