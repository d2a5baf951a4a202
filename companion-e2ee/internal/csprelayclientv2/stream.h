#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_STREAM_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_STREAM_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/internal/csprelayclientv2/reader.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "streaming-worker/continuous/clock.h"

namespace csprelayclientv2 {

// The relay's default maximum, the largest frame a relay forwards unless configured otherwise.
inline constexpr size_t kMaxFramePayload = relaywire::kDefaultMaxFrameBytes;
inline constexpr std::chrono::seconds kKeepaliveInterval{10};

inline const base::Error& ErrFrameLengthRejected = base::Sentinel("Relay v2 frame length rejected");
inline const base::Error& ErrFrameWriteRejected = base::Sentinel("Relay v2 frame write rejected");
inline const base::Error& ErrStreamNoProgress =
    base::Sentinel("Relay v2 stream write made no progress");

// What a successful relay v2 registration hands its caller: the relay socket as an ordinary
// connection whose writes become data frames and whose reads return the payloads of incoming
// frames. Keepalive frames (length 0) are written every 10 s and never seen by the reader, so
// join and login run over it exactly as over any other carrier.
//
// One Read and one Write may run at once, as for every connection; the keepalive task takes its
// turn between data frames, never inside one. The stream ends (once) on Close or on a read or
// write failure: the socket is closed, the keepalive task ends, and every later Read or Write
// fails with the closed-connection error.
class Stream final : public cspcarrier::Connection {
 public:
  ~Stream() override;

  cspcarrier::Executor executor() override;
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override;
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override;
  cspcarrier::Task<base::Status> CloseWrite() override;
  // The error of closing the socket on the first call; success afterwards.
  base::Status Close() override;
  std::optional<cspcarrier::Address> LocalAddress() override;
  std::optional<cspcarrier::Address> RemoteAddress() override;
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> deadline) override;
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> deadline) override;

  // Whether the stream has ended.
  bool Done() const;

  struct State;

 private:
  friend std::unique_ptr<Stream> newStream(std::unique_ptr<BufferedReader> reader,
                                           std::shared_ptr<continuous::Ticker> keepalive,
                                           std::shared_ptr<continuous::Clock> clock);
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Wraps the registered socket and the reader the registration used, and starts the keepalive
// task on the socket's executor: every tick of `keepalive`, or every 10 s on `clock` (the
// system's when null) unless a ticker is given.
std::unique_ptr<Stream> newStream(std::unique_ptr<BufferedReader> reader,
                                  std::shared_ptr<continuous::Ticker> keepalive = nullptr,
                                  std::shared_ptr<continuous::Clock> clock = nullptr);

// Writes all of `data`: a write that reports a negative count, more than it was given, or
// nothing without an error fails with "Relay v2 stream write made no progress"; a write error
// comes back with the count written before it.
cspcarrier::Task<base::IoResult> writeStreamFull(cspcarrier::Connection& writer,
                                                 base::ByteSpan data);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_STREAM_H_
