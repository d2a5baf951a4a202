/*
 * Carries frames over a socket: four bytes of big-endian length, then that many payload bytes,
 * with length 0 as the keepalive. `newStream` builds one State shared by the Stream and a detached
 * keepalive task, so it lives until both have let go. Data and keepalives both go out through
 * `WriteFrame`, which takes the write turn, while Read keeps the undelivered rest of a frame
 * between calls. Socket failures, a rejected incoming length, Close and the destructor all lead to
 * `terminate`, which acts once.
 */
#include "companion-e2ee/internal/csprelayclientv2/stream.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "companion-e2ee/cspcarrier/gathered_write.h"
#include "streaming-worker/continuous/async_sleep.h"

namespace csprelayclientv2 {

namespace asio = boost::asio;
using cspcarrier::Task;

namespace {

constexpr size_t kPrefix = 4;

// Big-endian: the bytes 0, 0x20, 0, 0 give 0x200000, or 2097152. Each byte is widened before its
// shift, so a first byte of 0x80 or more does not become a negative int.
uint32_t Length(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutLength(uint32_t n, uint8_t* p) {
  p[0] = static_cast<uint8_t>(n >> 24);
  p[1] = static_cast<uint8_t>(n >> 16);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
}

}  // namespace

// Shared by the stream and its keepalive task. The read and write fields are touched on the
// socket's executor only; termination may come from any thread.
struct Stream::State {
  std::shared_ptr<cspcarrier::Connection> socket;
  std::unique_ptr<BufferedReader> reader;
  cspcarrier::Executor executor;

  // The undelivered rest of the current incoming frame.
  base::SecureBytes read_buffer;
  // Equal to `read_buffer.size()` exactly when nothing is left to deliver, which is how Read knows
  // that it needs a new frame.
  size_t read_pos = 0;

  bool write_busy = false;
  // Writers waiting for their turn, the longest waiting in front; cancelling a timer wakes its
  // writer.
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  // Scratch space for the copying path of `WriteWhole`. It is shared by all writes, so only the
  // holder of the write turn may touch it.
  base::Bytes frame;

  // Ends the keepalive task's wait.
  base::Context keepalive_ctx;
  base::CancelFunc keepalive_cancel;

  std::atomic<bool> terminated{false};
  std::mutex close_mu;
  std::optional<base::Error> close_error;  // under close_mu
  bool close_reported = false;             // under close_mu

  // The exchange lets one caller through, so the socket is closed once however many paths fail
  // together. The socket's close error is kept for Stream::Close, because the callers inside Read
  // and WriteFrame report their own error instead.
  void terminate() {
    if (terminated.exchange(true)) return;
    keepalive_cancel();
    base::Status closed = socket->Close();
    std::lock_guard lock(close_mu);
    if (!closed) close_error = closed.error();
  }

  Task<void> LockWrite() {
    // A loop, because a newcomer can take the free turn before the woken writer resumes; that
    // writer then queues again at the back.
    while (write_busy) {
      // Never expires in practice, so a wait ends by `cancel()`, whose error goes to `ec` instead
      // of being thrown. The local pointer keeps the timer alive after UnlockWrite has removed it
      // from the queue.
      auto timer = std::make_shared<asio::steady_timer>(executor, cspcarrier::TimePoint::max());
      write_waiters.push_back(timer);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    write_busy = true;
  }
  void UnlockWrite() {
    write_busy = false;
    if (!write_waiters.empty()) {
      write_waiters.front()->cancel();
      write_waiters.pop_front();
    }
  }

  // The frame's prefix and payload, completely, as writeStreamFull writes the frame. TCP takes
  // both in one gathered send; a payload of a few MiB is not copied behind its prefix first.
  Task<base::IoResult> WriteWhole(base::ByteSpan prefix, base::ByteSpan payload) {
    const int64_t size = static_cast<int64_t>(prefix.size() + payload.size());
    if (auto gathered = cspcarrier::GatheredTcpWrite(*socket, prefix, payload)) {
      base::IoResult r = co_await std::move(*gathered);
      // Without an error the count must be the full size, e.g. 7 for a prefix and 3 payload bytes;
      // 5 would leave a broken frame on the wire. The clamp keeps a nonsensical count out of the
      // callers' arithmetic.
      if (r.count < 0 || r.count > size || (!r.err && r.count != size)) {
        co_return base::IoResult{std::clamp<int64_t>(r.count, 0, size), ErrStreamNoProgress};
      }
      co_return r;
    }
    // Prefix and payload become one run of bytes, which `writeStreamFull` can resume at any point.
    // The buffer keeps its capacity for the next frame.
    frame.resize(static_cast<size_t>(size));
    std::memcpy(frame.data(), prefix.data(), prefix.size());
    if (!payload.empty()) std::memcpy(frame.data() + prefix.size(), payload.data(), payload.size());
    co_return co_await writeStreamFull(*socket, frame);
  }

  // One frame of `payload` (empty: a keepalive), under the write turn.
  Task<base::IoResult> WriteFrame(base::ByteSpan payload) {
    co_await LockWrite();
    // Looked at after the wait, since the stream may have ended meanwhile. The turn must still be
    // given back: each waiter wakes the next, so the whole queue drains with the closed error.
    if (terminated) {
      UnlockWrite();
      co_return base::IoResult{0, cspcarrier::ErrClosed};
    }
    uint8_t prefix[kPrefix];
    PutLength(static_cast<uint32_t>(payload.size()), prefix);
    base::IoResult r = co_await WriteWhole(prefix, payload);
    // The woken writer resumes later through the executor, so after a failure it finds
    // `terminated` already set by the call below.
    UnlockWrite();
    if (r.err) {
      terminate();
      // Callers count payload bytes only: 6 bytes sent of a frame mean 2 of its payload, and 3
      // mean none.
      co_return base::IoResult{std::max<int64_t>(0, r.count - static_cast<int64_t>(kPrefix)),
                               r.err};
    }
    co_return base::IoResult{static_cast<int64_t>(payload.size())};
  }
};

namespace {

// Holds its own reference to the State, so the socket stays alive until this loop ends; cancelling
// `keepalive_ctx` is what ends a wait between ticks.
Task<void> KeepaliveLoop(std::shared_ptr<Stream::State> state,
                         std::shared_ptr<continuous::Ticker> ticker) {
  while (co_await continuous::AsyncTick(*ticker, state->keepalive_ctx)) {
    if (state->terminated) break;
    base::IoResult r = co_await state->WriteFrame({});
    if (r.err) break;
  }
}

}  // namespace

std::unique_ptr<Stream> newStream(std::unique_ptr<BufferedReader> reader,
                                  std::shared_ptr<continuous::Ticker> keepalive,
                                  std::shared_ptr<continuous::Clock> clock) {
  // Without a reader that has a socket there is no stream, and callers get null.
  if (!reader || !reader->socket()) return nullptr;
  auto state = std::make_shared<Stream::State>();
  state->socket = reader->socket();
  state->executor = state->socket->executor();
  // The same reader is carried on because it may already hold the first frame's bytes. It is moved
  // only after the socket has been taken from it.
  state->reader = std::move(reader);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  state->keepalive_ctx = ctx;
  state->keepalive_cancel = cancel;
  if (!keepalive) {
    keepalive = std::make_shared<continuous::Ticker>(
        clock ? std::move(clock) : continuous::SystemClock(), kKeepaliveInterval);
  }
  asio::co_spawn(state->executor, KeepaliveLoop(state, std::move(keepalive)), asio::detached);
  return std::unique_ptr<Stream>(new Stream(std::move(state)));
}

Stream::~Stream() {
  if (state_) state_->terminate();
}

cspcarrier::Executor Stream::executor() { return state_->executor; }

bool Stream::Done() const { return state_->terminated.load(); }

// Delivers bytes of at most one frame per call. Once the stream has ended, even an undelivered
// rest in `read_buffer` is withheld, while an empty `out` still succeeds with 0 bytes.
Task<base::IoResult> Stream::Read(base::MutableByteSpan out) {
  State& s = *state_;
  if (!s.socket || !s.reader) co_return base::IoResult{0, cspcarrier::ErrClosed};
  if (out.empty()) co_return base::IoResult{};
  if (s.terminated) co_return base::IoResult{0, cspcarrier::ErrClosed};
  while (s.read_pos == s.read_buffer.size()) {
    uint8_t prefix[kPrefix];
    if (base::Status got = co_await s.reader->ReadFull(prefix); !got) {
      s.terminate();
      co_return base::IoResult{0, got.error()};
    }
    const uint32_t length = Length(prefix);
    if (length == 0) continue;
    // Checked before the length sizes a buffer. The stream ends here because the payload is left
    // unread, so the next frame's start is lost.
    if (length > kMaxFramePayload) {
      s.terminate();
      co_return base::IoResult{0, ErrFrameLengthRejected};
    }
    if (out.size() >= length) {
      // The whole frame fits the caller's buffer: no copy of our own to wipe.
      if (base::Status got = co_await s.reader->ReadFull(out.first(length)); !got) {
        // A failed read may have left part of the payload in the caller's buffer, while the result
        // reports 0 bytes.
        base::Wipe(out.first(length));
        s.terminate();
        co_return base::IoResult{0, got.error()};
      }
      co_return base::IoResult{static_cast<int64_t>(length)};
    }
    s.read_buffer.assign(length, 0);
    s.read_pos = 0;
    if (base::Status got = co_await s.reader->ReadFull(s.read_buffer); !got) {
      base::Wipe(s.read_buffer);
      s.read_buffer.clear();
      s.terminate();
      co_return base::IoResult{0, got.error()};
    }
  }
  // With a 4-byte `out`, a 10-byte frame is delivered as 4, 4 and 2 bytes; each piece is wiped
  // from our copy once handed over.
  const size_t n = std::min(out.size(), s.read_buffer.size() - s.read_pos);
  base::MutableByteSpan rest = base::MutableByteSpan(s.read_buffer).subspan(s.read_pos, n);
  std::memcpy(out.data(), rest.data(), n);
  base::Wipe(rest);
  s.read_pos += n;
  if (s.read_pos == s.read_buffer.size()) {
    s.read_buffer.clear();
    s.read_pos = 0;
  }
  co_return base::IoResult{static_cast<int64_t>(n)};
}

Task<base::IoResult> Stream::Write(base::ByteSpan data) {
  if (!state_->socket) co_return base::IoResult{0, cspcarrier::ErrClosed};
  // An empty write sends nothing, since a frame of length 0 would be a keepalive. An oversized one
  // is refused before it takes the turn, so the stream stays usable.
  if (data.empty()) co_return base::IoResult{};
  if (data.size() > kMaxFramePayload) co_return base::IoResult{0, ErrFrameWriteRejected};
  co_return co_await state_->WriteFrame(data);
}

Task<base::Status> Stream::CloseWrite() {
  if (state_->terminated) co_return base::Fail(cspcarrier::ErrClosed);
  co_return co_await state_->socket->CloseWrite();
}

// Also reports a close error from an earlier `terminate`, for instance after a failed read,
// provided no Close has returned before.
base::Status Stream::Close() {
  state_->terminate();
  std::lock_guard lock(state_->close_mu);
  if (state_->close_reported || !state_->close_error) {
    state_->close_reported = true;
    return base::Ok();
  }
  state_->close_reported = true;
  return base::Fail(*state_->close_error);
}

std::optional<cspcarrier::Address> Stream::LocalAddress() { return state_->socket->LocalAddress(); }
std::optional<cspcarrier::Address> Stream::RemoteAddress() {
  return state_->socket->RemoteAddress();
}
// Acts on the socket itself. Read and WriteFrame treat any socket error as final, so an operation
// failed by a deadline ends the stream.
base::Status Stream::SetReadDeadline(std::optional<cspcarrier::TimePoint> deadline) {
  return state_->socket->SetReadDeadline(deadline);
}
base::Status Stream::SetWriteDeadline(std::optional<cspcarrier::TimePoint> deadline) {
  return state_->socket->SetWriteDeadline(deadline);
}

Task<base::IoResult> writeStreamFull(cspcarrier::Connection& writer, base::ByteSpan data) {
  size_t written = 0;
  while (written < data.size()) {
    const size_t rest = data.size() - written;
    base::IoResult r = co_await writer.Write(data.subspan(written));
    if (r.count < 0 || static_cast<uint64_t>(r.count) > rest) {
      co_return base::IoResult{static_cast<int64_t>(written), ErrStreamNoProgress};
    }
    // Added before the error is looked at, so bytes accepted by a failing write still count: 4
    // written, then 2 with an error, reports 6.
    written += static_cast<size_t>(r.count);
    if (r.err) co_return base::IoResult{static_cast<int64_t>(written), r.err};
    // Without this a socket that keeps accepting nothing would hold the loop for ever.
    if (r.count == 0) co_return base::IoResult{static_cast<int64_t>(written), ErrStreamNoProgress};
  }
  co_return base::IoResult{static_cast<int64_t>(written)};
}

}  // namespace csprelayclientv2
