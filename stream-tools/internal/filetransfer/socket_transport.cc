/*
 * Carries text and binary frames over one stream socket, with one thread for each direction.
 * Senders put finished frames into a queue guarded by mu_, and WriteLoop takes them out in
 * batches; ReadLoop cuts incoming bytes back into frames and calls the handlers on its own thread.
 * The writer runs from construction on, the reader only after Start. Close or a failed send sets
 * closed_, empties the queue and wakes all waiters.
 */
#include "stream-tools/internal/filetransfer/socket_transport.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace filetransfer {
namespace {

// What one send carries at most, and the reading buffer: more than a binary payload chunk with its
// header, so that a stream of chunks is read a few of them at a time.
constexpr size_t kMaxBatchFrames = 256;
constexpr size_t kMaxBatchBytes = size_t{1} << 20;
constexpr size_t kReadBuffer = size_t{1} << 20;

// A stream read may return fewer bytes than asked for, hence the loop. The end of the stream
// before `size` bytes counts as failure, just like an error.
bool ReadFull(int fd, uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SocketTransport::SocketTransport(base::UniqueFd socket) : socket_(std::move(socket)) {
  // Started in the body, when all members exist, because WriteLoop uses the lock, the queue and
  // the socket at once.
  writer_ = std::thread([this] { WriteLoop(); });
}

SocketTransport::~SocketTransport() { Close(); }

void SocketTransport::Start(TextHandler text, BinaryHandler binary, std::function<void()> ended) {
  reader_ = std::thread([this, text = std::move(text), binary = std::move(binary),
                         ended = std::move(ended)]() mutable {
    ReadLoop(std::move(text), std::move(binary), std::move(ended));
  });
}

void SocketTransport::Close() {
  {
    // Frames still in the queue are dropped, not sent. The lock has to be released before the
    // joins below, since WriteLoop needs it to see closed_ and return.
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }
  // Wakes the reading task out of its read; the descriptor stays open until both tasks end.
  if (socket_.valid()) shutdown(socket_.get(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  // A handler may call Close on the reading thread, and a thread cannot join itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// Builds a frame of one type byte, the size as four bytes with the highest first, and the body: a
// text of 300 bytes starts with 'T', 0, 0, 1, 44. Success means queued, not sent. A body over
// kMaxFrame is refused with ErrTransportClosed, though the connection stays open.
base::Status SocketTransport::Queue(char type, const uint8_t* data, size_t size) {
  if (size > kMaxFrame) return base::Fail(ErrTransportClosed);
  std::string frame;
  frame.reserve(5 + size);
  frame.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  frame.append(reinterpret_cast<const char*>(data), size);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrTransportClosed);
  // The five header bytes count as well, so a body of 300 bytes adds 305.
  buffered_ += frame.size();
  queue_.push_back(std::move(frame));
  cv_.notify_all();
  return base::Ok();
}

base::Status SocketTransport::Send(std::string_view text) {
  return Queue('T', reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

base::Status SocketTransport::SendBinary(base::ByteSpan message) {
  return Queue('B', message.data(), message.size());
}

// Includes the batch being sent at the moment, as its bytes are subtracted only after the batch is
// through.
uint64_t SocketTransport::BufferedAmount() {
  std::lock_guard lock(mu_);
  return buffered_;
}

void SocketTransport::WaitBuffered(const base::Context& ctx, uint64_t limit) {
  base::Subscription ends = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of the condition and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Returns for any of the three reasons without saying which; the caller has to check for itself.
  cv_.wait(lock, [&] { return closed_ || buffered_ <= limit || ctx.Done(); });
}

void SocketTransport::WriteLoop() {
  std::vector<std::string> batch;
  std::vector<iovec> parts;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      // Everything queued meanwhile goes out in one call: a paste of small files queues an event
      // per published file, and a send each cost the sending task as much as the event itself.
      size_t bytes = 0;
      // The first frame is taken whatever its size, or one above kMaxBatchBytes would block the
      // queue forever. With frames of 700,000 and 500,000 bytes the second waits for the next
      // batch, as the sum exceeds 1,048,576.
      while (!queue_.empty() && batch.size() < kMaxBatchFrames &&
             (batch.empty() || bytes + queue_.front().size() <= kMaxBatchBytes)) {
        bytes += queue_.front().size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    parts.clear();
    // The parts point into the strings of `batch`, which must stay unchanged until everything is
    // sent.
    for (std::string& frame : batch) parts.push_back({frame.data(), frame.size()});
    size_t sent_total = 0;
    bool failed = false;
    for (size_t first = 0; first < parts.size();) {
      msghdr message{};
      message.msg_iov = parts.data() + first;
      message.msg_iovlen = parts.size() - first;
      // Runs without the lock, so others can queue meanwhile. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      sent_total += static_cast<size_t>(n);
      // A send may stop inside a frame. If 15 bytes of parts with 10 and 20 went out, the first is
      // done and the second goes on 5 bytes further in, with 15 left.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        iovec& part = parts[first];
        const size_t step = std::min(left, part.iov_len);
        part.iov_base = static_cast<char*>(part.iov_base) + step;
        part.iov_len -= step;
        left -= step;
        if (part.iov_len == 0) ++first;
      }
      while (first < parts.size() && parts[first].iov_len == 0) ++first;
    }
    std::lock_guard lock(mu_);
    if (failed) {
      closed_ = true;
      queue_.clear();
      buffered_ = 0;
      cv_.notify_all();
      return;
    }
    // Close may have set the counter to zero during the send; without the minimum the unsigned
    // subtraction would wrap to a huge value.
    buffered_ -= std::min<uint64_t>(buffered_, sent_total);
    cv_.notify_all();
  }
}

void SocketTransport::ReadLoop(TextHandler text, BinaryHandler binary,
                               std::function<void()> ended) {
  // Frames are cut out of large reads, so that a run of small messages costs a read for many of
  // them instead of two each; a frame larger than the buffer is read into a body of its own.
  std::vector<uint8_t> buffer(kReadBuffer);
  size_t begin = 0;
  size_t end = 0;
  std::string large;
  // Makes at least `need` unread bytes available from `begin`, and reads more if they are there.
  // `need` must not exceed the buffer. Moving the rest to the front invalidates earlier pointers
  // into the buffer, so callers compute them again.
  const auto fill = [&](size_t need) {
    if (end - begin >= need) return true;
    if (begin + need > buffer.size()) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end - begin < need) {
      const ssize_t n = read(socket_.get(), buffer.data() + end, buffer.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end += static_cast<size_t>(n);
    }
    return true;
  };
  // The handler gets a view into a reused buffer, valid only during the call.
  const auto deliver = [&](uint8_t type, const uint8_t* data, size_t size) {
    if (type == 'T') {
      if (text) text(std::string_view(reinterpret_cast<const char*>(data), size));
    } else if (binary) {
      binary(base::ByteSpan(data, size));
    }
  };
  for (;;) {
    if (!fill(5)) break;
    const uint8_t* head = buffer.data() + begin;
    const uint8_t type = head[0];
    const uint32_t size =
        (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
    // With an unknown type or size there is no way to find the next frame's start, so reading
    // ends.
    if ((type != 'T' && type != 'B') || size > kMaxFrame) break;
    if (size_t{5} + size <= buffer.size()) {
      if (!fill(size_t{5} + size)) break;
      deliver(type, buffer.data() + begin + 5, size);
      begin += size_t{5} + size;
      if (begin == end) begin = end = 0;
      continue;
    }
    // The part of the body that came along with the header is copied first, and the remainder is
    // read straight into `large`.
    const size_t present = end - begin - 5;
    large.resize(size);
    std::memcpy(large.data(), buffer.data() + begin + 5, present);
    begin = end = 0;
    if (!ReadFull(socket_.get(), reinterpret_cast<uint8_t*>(large.data()) + present,
                  size - present)) {
      break;
    }
    deliver(type, reinterpret_cast<const uint8_t*>(large.data()), size);
  }
  // Reached on every way out of the loop, be it end of stream, error, bad header or Close, and
  // runs on the reading thread.
  if (ended) ended();
}

}  // namespace filetransfer
