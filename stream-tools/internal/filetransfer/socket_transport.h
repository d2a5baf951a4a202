#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_SOCKET_TRANSPORT_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_SOCKET_TRANSPORT_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "stream-tools/internal/filetransfer/wire.h"

namespace filetransfer {

inline const base::Error& ErrTransportClosed = base::Sentinel("file transfer transport closed");
// A frame longer than this ends the connection.
inline constexpr uint32_t kMaxFrame = 16u << 20;

// A wire's message transport over one end of a stream socket (a socketpair between two services
// in one process, for one): each message is a frame of one type byte ('T' text, 'B' binary), its
// length as four bytes big-endian, then its bytes. Sends are queued and written by a task of the
// transport's own, so BufferedAmount is what that task has not written yet.
class SocketTransport final : public WireTransport {
 public:
  using TextHandler = std::function<void(std::string_view)>;
  using BinaryHandler = std::function<void(base::ByteSpan)>;

  explicit SocketTransport(base::UniqueFd socket);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  // Starts reading; each frame goes to its handler on the reading task, in order. `ended` is
  // called once when the peer closes, a frame is damaged or Close is called.
  void Start(TextHandler text, BinaryHandler binary, std::function<void()> ended);
  // Stops both tasks; what is still queued is dropped.
  void Close();

  base::Status Send(std::string_view text) override;
  base::Status SendBinary(base::ByteSpan message) override;
  uint64_t BufferedAmount() override;
  void WaitBuffered(const base::Context& ctx, uint64_t limit) override;

 private:
  base::Status Queue(char type, const uint8_t* data, size_t size);
  void WriteLoop();
  void ReadLoop(TextHandler text, BinaryHandler binary, std::function<void()> ended);

  base::UniqueFd socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // whole frames
  uint64_t buffered_ = 0;
  bool closed_ = false;
  std::thread writer_;
  std::thread reader_;
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_SOCKET_TRANSPORT_H_
