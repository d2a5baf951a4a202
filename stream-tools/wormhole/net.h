#ifndef STREAM_TOOLS_WORMHOLE_NET_H_
#define STREAM_TOOLS_WORMHOLE_NET_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace wormhole {

inline const base::Error& ErrConnClosed = base::Sentinel("use of closed network connection");

// A blocking TCP connection whose blocked calls return at once when `Shutdown` is called from
// any other thread: what the transit layer needs to end candidates, handshakes and records by a
// context. Reads and writes wait in poll() on the socket and a wake pipe.
class TcpConn : public base::Reader, public base::Writer {
 public:
  explicit TcpConn(base::UniqueFd fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::IoResult Read(base::MutableByteSpan out) override;
  // Writes everything or fails.
  base::IoResult Write(base::ByteSpan data) override;
  base::Status ReadFull(base::MutableByteSpan out);
  // Ends every blocked and later call; safe from any thread, any number of times.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }
  // Shuts the connection down when `ctx` ends, for as long as the subscription lives.
  [[nodiscard]] base::Subscription CloseWhenDone(const base::Context& ctx);

 private:
  // Waits until `fd_` is ready for `events`; false after Shutdown.
  bool WaitReady(short events);
  base::UniqueFd fd_;
  base::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> shut_{false};
};

using TcpConnPtr = std::unique_ptr<TcpConn>;

// Dials `address` ("host:port", IPv6 in brackets) under `ctx`.
base::Result<TcpConnPtr> DialTcp(const base::Context& ctx, const std::string& address);

class TcpListener {
 public:
  // Listens on `host` and a port the system picks.
  static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string& host);
  ~TcpListener();
  int Port() const { return port_; }
  // Blocks for the next connection; ErrConnClosed after Close.
  base::Result<TcpConnPtr> Accept();
  void Close();

 private:
  TcpListener() = default;
  base::UniqueFd fd_;
  base::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> shut_{false};
  int port_ = 0;
};

// What the transit layer takes from the host: where the sending side listens and which of the
// host's addresses it offers as direct hints. Tests keep the listener on loopback.
struct TransitPlatform {
  std::string listen_host = "0.0.0.0";
  // Non-loopback IPv4 addresses of the host's interfaces, dotted decimal, each once.
  std::function<std::vector<std::string>()> local_addresses;
};
TransitPlatform CurrentTransitPlatform();
void SetTransitPlatform(TransitPlatform platform);
std::vector<std::string> HostIPv4Addresses();

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_NET_H_
