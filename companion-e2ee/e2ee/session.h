#ifndef COMPANION_E2EE_E2EE_SESSION_H_
#define COMPANION_E2EE_E2EE_SESSION_H_

// The agent endpoint: a bound secure channel and a frame exchanger as a request/response service.
// It is the Link API service's Caller for descriptor and Mobile links, and the carrier of the
// Mobile product stream.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/linkapi/caller.h"
#include "streaming-worker/continuous/clock.h"

namespace e2ee {

inline const base::Error& ErrRequestTime = base::Sentinel("request time reference unavailable");
inline const base::Error& ErrEndpointUnavailable =
    base::Sentinel("agent endpoint unavailable or deadline expired");
inline const base::Error& ErrResponseTime = base::Sentinel("response time reference unavailable");
inline const base::Error& ErrSequenceGap =
    base::Sentinel("response sequence gap exceeded request deadline");
inline const base::Error& ErrStaleSequence = base::Sentinel("stale secure response sequence");

// Seals one request frame, sends it and returns the frame that answers it (the one with its
// request ID). The framed relay forwarder is one (relay_exchanger.h). Called from several tasks at
// once: the peer opens requests only in the order of their sequence, so `seal` runs, once, in the
// order the frames leave, and its failure is the exchange's.
class FrameExchanger {
 public:
  using Sealer = std::function<base::Result<Frame>()>;
  virtual ~FrameExchanger() = default;
  virtual base::Result<Frame> Exchange(const base::Context& ctx, const Sealer& seal) = 0;
};

// The present time of requests; the zero time means that no trustworthy time is available. Safe
// to call from several tasks.
using RequestClock = std::function<continuous::WallTime()>;

// Whether `inner` is a message after which the session is over: a "goodbye", a "session.end", or
// an error that says the session ended, went dormant or expired.
bool IsTerminalMessage(std::string_view inner);

// Several tasks may call at once: requests are sealed in the order they leave, and
// each caller opens its reply only once every earlier reply has been opened, polling every 5 ms
// on the continuous clock. Two locks, as the two jobs need: the state lock guards the closed flag
// and the start of a call; the receive lock is held while one reply is matched to the receive
// sequence and opened. The receive lock is taken before the channel's own; the state lock is
// never held across sealing, exchanging or opening.
class AgentEndpoint final : public linkapi::Caller {
 public:
  AgentEndpoint(std::unique_ptr<Channel> channel, std::shared_ptr<FrameExchanger> exchanger,
                RequestClock request_clock,
                std::shared_ptr<continuous::Clock> poll_clock = continuous::SystemClock());
  ~AgentEndpoint() override;
  AgentEndpoint(const AgentEndpoint&) = delete;
  AgentEndpoint& operator=(const AgentEndpoint&) = delete;

  // The response NativeInner of `request`, a NativeInner sealed under `category` with
  // `deadline`.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view request_id,
                                 std::string_view category, continuous::WallTime deadline,
                                 std::string_view request) override;
  // Closes the channel; later calls fail. Any number of times.
  void Close();
  bool Closed();
  Channel& channel() { return *channel_; }

 private:
  base::Result<base::SecureBytes> openInOrder(const base::Context& ctx, const Frame& response);

  const std::unique_ptr<Channel> channel_;
  const std::shared_ptr<FrameExchanger> exchanger_;
  const RequestClock request_clock_;
  const std::shared_ptr<continuous::Clock> poll_clock_;
  std::mutex state_mu_;
  bool closed_ = false;
  std::mutex receive_mu_;
};

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_SESSION_H_
