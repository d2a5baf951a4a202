#include "stream-tools/internal/filetransfer/socket_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace filetransfer {
namespace {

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
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }
  // Wakes the reading task out of its read; the descriptor stays open until both tasks end.
  if (socket_.valid()) shutdown(socket_.get(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

base::Status SocketTransport::Queue(char type, const uint8_t* data, size_t size) {
  if (size > kMaxFrame) return base::Fail(ErrTransportClosed);
  std::string frame;
  frame.reserve(5 + size);
  frame.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  frame.append(reinterpret_cast<const char*>(data), size);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrTransportClosed);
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

uint64_t SocketTransport::BufferedAmount() {
  std::lock_guard lock(mu_);
  return buffered_;
}

void SocketTransport::WaitBuffered(const base::Context& ctx, uint64_t limit) {
  base::Subscription ends = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || buffered_ <= limit || ctx.Done(); });
}

void SocketTransport::WriteLoop() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t at = 0;
    bool failed = false;
    while (at < frame.size()) {
      const ssize_t n = send(socket_.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      at += static_cast<size_t>(n);
    }
    std::lock_guard lock(mu_);
    if (failed) {
      closed_ = true;
      queue_.clear();
      buffered_ = 0;
      cv_.notify_all();
      return;
    }
    buffered_ -= std::min<uint64_t>(buffered_, frame.size());
    cv_.notify_all();
  }
}

void SocketTransport::ReadLoop(TextHandler text, BinaryHandler binary,
                               std::function<void()> ended) {
  std::string body;
  for (;;) {
    uint8_t head[5];
    if (!ReadFull(socket_.get(), head, sizeof head)) break;
    const uint32_t size = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) |
                          (uint32_t{head[3]} << 8) | head[4];
    if ((head[0] != 'T' && head[0] != 'B') || size > kMaxFrame) break;
    body.resize(size);
    if (!ReadFull(socket_.get(), reinterpret_cast<uint8_t*>(body.data()), size)) break;
    if (head[0] == 'T') {
      if (text) text(body);
    } else if (binary) {
      binary(base::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
  }
  if (ended) ended();
}

}  // namespace filetransfer
