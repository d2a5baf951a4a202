#ifndef COMPANION_E2EE_CSPMEDIAWORKER_RECEIVER_H_
#define COMPANION_E2EE_CSPMEDIAWORKER_RECEIVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/media_participant.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspmediaworker/telemetry.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/worker/owner.h"
#include "streaming-worker/worker/queue.h"

namespace cspmediaworker {

// What a recommendation gives when the Registry knows no media node it can vouch for; returned
// as itself so that callers can tell it from a refusal.
inline const base::Error& ErrNoAuthenticatedMediaNode =
    base::Sentinel("no authenticated Media node available");

// Sends a media signal request to the Companion and returns its answer.
using Signal = std::function<base::Result<cspapplication::MediaSignalResponse>(
    const base::Context&, const cspapplication::MediaSignalRequest&)>;
// An error means the media channel may no longer be used.
using Guard = std::function<base::Status()>;
using Recommend = std::function<base::Result<std::string>(const base::Context&)>;

// Why a stream ended, or what its renewal did; one of the sixteen reasons.
struct ReceiverLifecycle {
  std::string Kind;
  uint64_t Generation = 0;
  std::string Reason;
};

// The media receiver of one Companion product session: one stream receiver worker per stream
// kind ("video", "files"), whose session offer it relays to the Companion and whose answer it
// passes back, with ICE credentials and their renewal, sanitised telemetry, the file service's
// connection file, and a lifecycle event for every end of a stream. The product session builds
// it; the desktop window starts and stops streams and reads its queues.
//
// One lock guards the receiver and every stream. It is held while a stream's worker starts and
// while a stream is discarded (its worker stopped, the Companion told); the signal hook is called
// without it except for that remote stop.
class Receiver {
 public:
  static base::Result<std::shared_ptr<Receiver>> NewReceiver(
      const base::Context& ctx, Signal signal, Guard guard, Recommend recommend,
      const worker::Spec& spec,
      std::shared_ptr<continuous::Clock> clock = continuous::SystemClock());
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts and negotiates one stream; returns once it is connected or has failed.
  base::Status Start(const base::Context& ctx, const cspapplication::MediaSignalRequest& request,
                     int64_t buffer_ms);
  void Stop(std::string_view kind);
  // The Companion's state of the stream, or "stopped" without one.
  base::Result<std::string> Status(const base::Context& ctx, std::string_view kind);
  base::Status ShowRenderWindow(const base::Context& ctx);
  base::Status VideoControl(const base::Context& ctx, std::string_view value);
  base::Status EnableFileAPI();
  base::Result<std::string> FileAPIConfig(const base::Context& ctx);
  base::Result<std::string> RecommendNode(const base::Context& ctx);
  // Null after Close, which closes it.
  std::shared_ptr<worker::Queue<ReceiverLifecycle>> Lifecycle();
  uint64_t CurrentVideoGeneration();
  void Close();

  // Telemetry of the current video stream.
  std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> VideoTelemetry();
  std::vector<cspmediaworker::VideoTelemetry> VideoTelemetrySnapshot();
  bool IsCurrentVideoTelemetry(const cspmediaworker::VideoTelemetry& record);

  struct receivedStream;

 private:
  Receiver(const base::Context& ctx, Signal signal, Guard guard, Recommend recommend,
           std::shared_ptr<continuous::Clock> clock);

  base::Status negotiate(const base::Context& caller, const base::Context& negotiation,
                         const std::shared_ptr<receivedStream>& stream,
                         const cspapplication::MediaSignalRequest& request,
                         const std::shared_ptr<worker::EventQueue>& events);
  void watch(const std::shared_ptr<receivedStream>& stream,
             const std::shared_ptr<worker::EventQueue>& events);
  // Under mu_: ends the stream when it is still the current one of its kind.
  void discardLocked(const std::shared_ptr<receivedStream>& stream, std::string_view reason);
  void discard(const std::shared_ptr<receivedStream>& stream, std::string_view reason);
  void recordLifecycleLocked(const receivedStream& stream, std::string_view reason);
  bool currentLocked(const std::shared_ptr<receivedStream>& stream) const;
  bool openLocked() const { return !closed_ && !ctx_.Done(); }
  bool recordVideoTelemetry(const std::shared_ptr<receivedStream>& stream, std::string_view line);
  bool acceptFileAPI(const std::shared_ptr<receivedStream>& stream, std::string_view payload);
  base::Status controlVideo(const base::Context& ctx, std::string line);
  base::Status command(const base::Context& ctx, const std::shared_ptr<receivedStream>& stream,
                       std::string command);

  std::mutex mu_;
  bool closed_ = false;
  base::Context ctx_;
  std::shared_ptr<worker::Owner> owner_;
  worker::Spec spec_;
  Signal signal_;
  Guard guard_;
  cspapplication::MediaParticipantSource source_;
  Recommend recommend_;
  base::Context recommend_ctx_;
  base::CancelFunc end_recommendation_;
  std::shared_ptr<continuous::Clock> clock_;
  std::map<std::string, std::shared_ptr<receivedStream>, std::less<>> streams_;
  bool file_api_ = false;
  std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> telemetry_;
  std::shared_ptr<worker::Queue<ReceiverLifecycle>> lifecycle_;
  // Last: the watching and renewal tasks are joined before what they use goes.
  base::JobRunner runner_{base::Context::Background()};
};

}  // namespace cspmediaworker

#endif  // COMPANION_E2EE_CSPMEDIAWORKER_RECEIVER_H_
