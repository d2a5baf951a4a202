#ifndef COMPANION_E2EE_INTERNAL_RELAYCONTROL_PEER_H_
#define COMPANION_E2EE_INTERNAL_RELAYCONTROL_PEER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/internal/relaycontrol/message.h"
#include "streaming-worker/continuous/clock.h"

namespace relaycontrol {

// The answer to a call: the response's body, or its code when the other end refused.
struct Reply {
  cspwire::ByteString Body;
  std::string Code;
};

using RequestHandler = std::function<Reply(const Message& request)>;
using EventHandler = std::function<void(const Message& event)>;

struct PeerConfig {
  std::map<std::string, RequestHandler, std::less<>> Requests;
  std::map<std::string, EventHandler, std::less<>> Events;
  // The most calls outstanding at once.
  size_t MaxPending = 64;
  // Room on the outbound queue; a full queue refuses at once.
  size_t QueueSize = 64;
  // Bounds each frame written, on `Clock` (the system's when null); none when zero.
  std::chrono::nanoseconds WriteTimeout{0};
  std::shared_ptr<continuous::Clock> Clock;
};

// One end of a control connection: messages framed by a 4-byte big-endian length on the one
// connection type, a reader that delivers responses to waiting calls and runs the handlers of
// requests and events inline, and a writer that drains the outbound queue. Built by Start, which
// starts both on the connection's executor; they keep the peer alive until it ends.
//
// Any task may Call at once; `mu_` guards the pending calls and the end reason and is never held
// while waiting or queueing. A Call runs on an executor that runs handlers one at a time.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static std::shared_ptr<Peer> Start(cspcarrier::ConnectionPtr connection, PeerConfig config,
                                     base::RandomSource& random = base::SystemRandom());
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends a request and waits for its response, the peer's end or the end of `ctx`.
  cspcarrier::Task<base::Result<Reply>> Call(const base::Context& ctx, std::string_view method,
                                             cspwire::ByteString body);
  // Puts a message on the outbound queue without waiting.
  base::Status enqueue(const base::Context& ctx, Message message);

  // Ends the peer once: the reason is kept, waiting calls return, the connection is closed.
  void End(const base::Error& reason);
  bool Done() const;
  std::optional<base::Error> EndError() const;
  size_t PendingCount() const;

  struct Pending;
  struct Outbound;
  struct Queue;

 private:
  Peer(cspcarrier::ConnectionPtr connection, PeerConfig config, base::RandomSource& random);
  cspcarrier::Task<void> ReadLoop();
  cspcarrier::Task<void> WriteLoop();
  void Dispatch(Message message);

  cspcarrier::ConnectionPtr connection_;
  const PeerConfig config_;
  base::RandomSource& random_;
  std::unique_ptr<Queue> out_;
  std::atomic<bool> done_ = false;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> endError_;
};

}  // namespace relaycontrol

#endif  // COMPANION_E2EE_INTERNAL_RELAYCONTROL_PEER_H_
