// The relay server over loopback, each figure beside a minimal program doing the same socket work
// in the same run: `ratio` is the relay's rate over the minimal one's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/internal/csprelayclientv2/stream.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internetrelay/fake_relay_v2_authority.h"
#include "companion-e2ee/internetrelay/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFramePayload = 65536;

// ---- plain sockets ----------------------------------------------------------------------------

int ListenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int Accept(int listen_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Connects to 127.0.0.1:port. The socket is closed with a reset, so that the many connections of
// a run leave no TIME_WAIT behind to run out of ports.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const linger abort{1, 0};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

bool RecvAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One line with its LF, read a byte at a time as a line reader that must not read past it does.
std::string RecvLine(int fd) {
  std::string line;
  char c = 0;
  while (c != '\n' && ::recv(fd, &c, 1, 0) == 1) line.push_back(c);
  return line;
}

// A line up to its LF from a peer that sends nothing behind it before it is answered, so one
// buffered read may take all of it, as the relay's reader does.
std::string RecvRequestLine(int fd) {
  std::string line;
  char buffer[4096];
  while (line.empty() || line.back() != '\n') {
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) return {};
    line.append(buffer, static_cast<size_t>(r));
  }
  return line;
}

// Sends `out` on `to` while reading as many bytes from `from`, in one thread: neither side waits
// for the other's buffer to drain.
bool Exchange(int to, const base::Bytes& out, int from, base::Bytes& in) {
  size_t sent = 0, got = 0;
  while (got < in.size()) {
    pollfd p[2] = {{from, POLLIN, 0}, {sent < out.size() ? to : -1, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents & POLLOUT) {
      const ssize_t w =
          ::send(to, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (w > 0) sent += static_cast<size_t>(w);
    }
    if (p[0].revents) {
      const ssize_t r = ::recv(from, in.data() + got, in.size() - got, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (r > 0) got += static_cast<size_t>(r);
    }
  }
  return true;
}

base::Bytes FrameOf(size_t payload) {
  base::Bytes frame(4 + payload, 0x5A);
  frame[0] = static_cast<uint8_t>(payload >> 24);
  frame[1] = static_cast<uint8_t>(payload >> 16);
  frame[2] = static_cast<uint8_t>(payload >> 8);
  frame[3] = static_cast<uint8_t>(payload);
  return frame;
}

std::string HandleFor(uint64_t n) {
  std::string h = "bench-" + std::to_string(n);
  h.resize(24, 'x');
  return h;
}

// ---- the relay in this process ----------------------------------------------------------------

class RelayUnderTest {
 public:
  explicit RelayUnderTest(std::shared_ptr<internetrelay::RelayV2Authority> authority = nullptr) {
    internetrelay::Config config;
    config.RegistryV2Authority = std::move(authority);
    config.AllowPublicOpaqueLocator = true;
    // Pairing runs far more connections a minute from one address than any client would.
    config.MaxConnectionsPerMin = int64_t{1} << 40;
    server_ = internetrelay::Server::New(config);
    if (!server_->Listen("127.0.0.1:0")) return;
    const std::string& address = server_->Address();
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  ~RelayUnderTest() { server_->Close(); }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<internetrelay::Server> server_;
  uint16_t port_ = 0;
};

// Both sides of a relay v1 frame pair; false when the relay refused either.
bool RelayPair(uint16_t port, const std::string& handle, int* endpoint, int* controller) {
  *endpoint = Connect(port);
  *controller = Connect(port);
  return *endpoint >= 0 && *controller >= 0 &&
         SendAll(*endpoint, "TW-RELAY/1 frame endpoint " + handle + "\n") &&
         RecvLine(*endpoint) == "OK\n" &&
         SendAll(*controller, "TW-RELAY/1 frame controller " + handle + "\n") &&
         RecvLine(*controller) == "OK\n";
}

// ---- the minimal programs beside it -----------------------------------------------------------

// Accepts a sender and then a receiver and copies the sender's bytes to the receiver through a
// buffer the size of the relay's, as a forwarder with no protocol of its own would.
class PlainForward {
 public:
  PlainForward() {
    listen_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      const int from = Accept(listen_);
      const int to = Accept(listen_);
      std::vector<uint8_t> buffer(32768);
      for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !SendAll(to, buffer.data(), static_cast<size_t>(n))) break;
      }
      ::close(from);
      ::close(to);
    });
    sender_ = Connect(port_);
    receiver_ = Connect(port_);
  }
  ~PlainForward() {
    ::shutdown(sender_, SHUT_WR);
    thread_.join();
    ::close(sender_);
    ::close(receiver_);
    ::close(listen_);
  }
  int sender() const { return sender_; }
  int receiver() const { return receiver_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  int sender_ = -1;
  int receiver_ = -1;
  std::thread thread_;
};

// Sends `frames` on a socket from a thread of its own, one send a frame of `frame_size` bytes, each
// time it is started, as the relay half's stream writes them from its own event loop while the
// benchmark's thread reads them.
class FrameSender {
 public:
  FrameSender(int fd, const base::Bytes& frames, size_t frame_size)
      : fd_(fd), frames_(frames), frame_size_(frame_size), thread_([this] { Run(); }) {}
  ~FrameSender() {
    quit_ = true;
    // A send blocked on a peer that stopped reading ends too.
    ::shutdown(fd_, SHUT_WR);
    go_.release();
    thread_.join();
  }
  void Start() { go_.release(); }
  // Whether every frame of the round went out.
  bool Finish() {
    done_.acquire();
    return sent_;
  }

 private:
  void Run() {
    for (;;) {
      go_.acquire();
      if (quit_) return;
      bool sent = true;
      for (size_t at = 0; sent && at < frames_.size(); at += frame_size_) {
        sent = SendAll(fd_, frames_.data() + at, frame_size_);
      }
      sent_ = sent;
      done_.release();
    }
  }

  const int fd_;
  const base::Bytes& frames_;
  const size_t frame_size_;
  std::atomic<bool> quit_{false};
  bool sent_ = false;  // handed over by done_
  std::binary_semaphore go_{0};
  std::binary_semaphore done_{0};
  std::thread thread_;
};

// Answers an endpoint's and then a controller's line with "OK\n", passes one frame from the
// controller to the endpoint and closes both: the socket work of one relay pairing.
class MinimalPairing {
 public:
  MinimalPairing() {
    listen_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int endpoint = Accept(listen_);
        const int controller = Accept(listen_);
        if (endpoint < 0 || controller < 0 || stop_) {
          if (endpoint >= 0) ::close(endpoint);
          if (controller >= 0) ::close(controller);
          break;
        }
        std::vector<uint8_t> frame(4);
        if (!RecvRequestLine(endpoint).empty() && SendAll(endpoint, "OK\n") &&
            !RecvRequestLine(controller).empty() && SendAll(controller, "OK\n") &&
            RecvAll(controller, frame.data(), 4)) {
          frame.resize(4 + ((size_t{frame[0]} << 24) | (size_t{frame[1]} << 16) |
                            (size_t{frame[2]} << 8) | frame[3]));
          if (RecvAll(controller, frame.data() + 4, frame.size() - 4)) {
            (void)SendAll(endpoint, frame.data(), frame.size());
          }
        }
        ::close(endpoint);
        ::close(controller);
      }
    });
  }
  ~MinimalPairing() {
    stop_ = true;
    // Two connections wake the two accepts of the loop.
    ::close(Connect(port_));
    ::close(Connect(port_));
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One pairing as a client does it: both register, the controller sends one frame, the endpoint
// reads it, both close.
bool PairOnce(uint16_t port, uint64_t n, const base::Bytes& frame, base::Bytes& got) {
  int endpoint = -1, controller = -1;
  const bool ok = RelayPair(port, HandleFor(n), &endpoint, &controller) &&
                  SendAll(controller, frame.data(), frame.size()) &&
                  RecvAll(endpoint, got.data(), got.size());
  if (endpoint >= 0) ::close(endpoint);
  if (controller >= 0) ::close(controller);
  return ok;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- benchmarks -------------------------------------------------------------------------------

// 64 KiB frames from a controller to its endpoint through the relay; `ratio` is the relay's
// throughput over that of a plain TCP forward of the same bytes.
void BM_RelayV1FrameForward(benchmark::State& state) {
  RelayUnderTest relay;
  int endpoint = -1, controller = -1;
  if (!RelayPair(relay.port(), HandleFor(0), &endpoint, &controller)) {
    state.SkipWithError("relay pairing failed");
    return;
  }
  const base::Bytes frame = FrameOf(kFramePayload);
  base::Bytes got(frame.size());
  const auto relay_start = Clock::now();
  for (auto _ : state) {
    if (!Exchange(controller, frame, endpoint, got)) {
      state.SkipWithError("relay forwarding failed");
      break;
    }
  }
  const double relay_seconds = Seconds(Clock::now() - relay_start);
  ::close(endpoint);
  ::close(controller);

  PlainForward plain;
  const auto plain_start = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) {
    if (!Exchange(plain.sender(), frame, plain.receiver(), got)) {
      state.SkipWithError("plain forwarding failed");
      return;
    }
  }
  const double plain_seconds = Seconds(Clock::now() - plain_start);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
  state.counters["ratio"] = plain_seconds / relay_seconds;
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(frame.size()) /
                     (1024.0 * 1024.0);
  state.counters["relay_MiB_per_s"] = mib / relay_seconds;
  state.counters["plain_MiB_per_s"] = mib / plain_seconds;
}
BENCHMARK(BM_RelayV1FrameForward)->UseRealTime();

// Both sides of a relay v2 frame pair, admitted by an authority that takes every registration.
bool RelayV2Pair(uint16_t port, internetrelay::FakeRelayV2Authority& authority, int* endpoint,
                 int* controller) {
  const base::Bytes route(32, 0x42);
  auto register_as = [&](const std::string& role, int* fd) {
    internetrelay::AdmittedRelayRegistration admitted;
    admitted.body.Role = role;
    admitted.body.RouteHandle = cspwire::ByteString(route);
    admitted.expiresAtMS = (uint64_t{1} << 62);
    authority.AdmitInitial(admitted);
    *fd = Connect(port);
    if (*fd < 0) return false;
    base::Bytes wire = base::ToBytes(
        base::AsBytes("TW-RELAY/2 frame " + role + " " + base::Base64UrlEncode(route) + "\n"));
    for (const base::Bytes& object : {base::Bytes(64, 1), base::Bytes(64, 2)}) {
      const base::Bytes framed = relaywire::framedObject(object);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    const base::Bytes signature(64, 3);
    return SendAll(*fd, wire.data(), wire.size()) && RecvLine(*fd).size() == 54 &&
           SendAll(*fd, signature.data(), signature.size()) && RecvLine(*fd) == "OK\n";
  };
  return register_as("endpoint", endpoint) && register_as("controller", controller);
}

// 64 KiB writes of the link program's relay v2 stream from a controller to its endpoint through
// the relay, 16 to an iteration, written by the stream's own task while the endpoint reads;
// `ratio` is their throughput over that of a plain TCP forward of the same bytes, taking turns.
// The reference is driven the same way, its frames sent one by one from a thread of their own and
// read by the same loop, so that the two differ in the relay and the stream alone: a reference
// that sends and reads in one poll loop is faster even than plain sends through a plain forward
// read like this (about 0.78 of it here).
void BM_RelayV2StreamForward(benchmark::State& state) {
  auto authority = std::make_shared<internetrelay::FakeRelayV2Authority>();
  RelayUnderTest relay(authority);
  int endpoint = -1, controller = -1;
  if (!RelayV2Pair(relay.port(), *authority, &endpoint, &controller)) {
    state.SkipWithError("relay v2 pairing failed");
    return;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread running([&io] { io.run(); });
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), controller, ec);
  std::shared_ptr<cspcarrier::Connection> carrier = cspcarrier::WrapTcp(std::move(socket));
  auto stream =
      csprelayclientv2::newStream(std::make_unique<csprelayclientv2::BufferedReader>(carrier));
  constexpr int kBatch = 16;
  const base::Bytes payload(kFramePayload, 0x5A);
  base::Bytes got(kBatch * (4 + kFramePayload));
  auto write = [&]() -> cspcarrier::Task<bool> {
    for (int i = 0; i < kBatch; ++i) {
      base::IoResult r = co_await stream->Write(payload);
      if (r.err) co_return false;
    }
    co_return true;
  };
  base::Bytes frame;
  for (int i = 0; i < kBatch; ++i) {
    const base::Bytes one = FrameOf(kFramePayload);
    frame.insert(frame.end(), one.begin(), one.end());
  }
  PlainForward plain;
  FrameSender plain_sender(plain.sender(), frame, 4 + kFramePayload);
  // The two take turns within each iteration, so that a change in the machine's load while the
  // benchmark runs falls on both alike.
  Clock::duration relay_time{}, plain_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto written = boost::asio::co_spawn(io, write(), boost::asio::use_future);
    if (!RecvAll(endpoint, got.data(), got.size()) || !written.get()) {
      state.SkipWithError("relay v2 forwarding failed");
      break;
    }
    relay_time += Clock::now() - start;
    start = Clock::now();
    plain_sender.Start();
    const bool received = RecvAll(plain.receiver(), got.data(), got.size());
    if (!received) ::shutdown(plain.sender(), SHUT_WR);  // the sender may be waiting on it
    if (!plain_sender.Finish() || !received) {
      state.SkipWithError("plain forwarding failed");
      break;
    }
    plain_time += Clock::now() - start;
  }
  const double relay_seconds = Seconds(relay_time);
  const double plain_seconds = Seconds(plain_time);
  (void)stream->Close();
  boost::asio::post(io, [&] {
    stream.reset();
    carrier.reset();
  });
  work.reset();
  running.join();
  ::close(endpoint);
  if (state.error_occurred()) return;
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kFramePayload));
  state.counters["ratio"] = plain_seconds / relay_seconds;
  const double mib = static_cast<double>(state.iterations()) * kBatch *
                     static_cast<double>(kFramePayload) / (1024.0 * 1024.0);
  state.counters["relay_MiB_per_s"] = mib / relay_seconds;
  state.counters["plain_MiB_per_s"] = mib / plain_seconds;
}
BENCHMARK(BM_RelayV2StreamForward)->UseRealTime();

// Pairs per second: both sides register, one frame passes, both close. `ratio` is the relay's rate
// over that of a minimal acceptor doing the same socket work.
void BM_RelayPairing(benchmark::State& state) {
  const base::Bytes frame = FrameOf(32);
  base::Bytes got(frame.size());
  uint64_t n = 0;
  double relay_seconds = 0;
  {
    RelayUnderTest relay;
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!PairOnce(relay.port(), ++n, frame, got)) {
        state.SkipWithError("relay pairing failed");
        return;
      }
    }
    relay_seconds = Seconds(Clock::now() - start);
  }
  MinimalPairing minimal;
  const auto start = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) {
    if (!PairOnce(minimal.port(), ++n, frame, got)) {
      state.SkipWithError("minimal pairing failed");
      return;
    }
  }
  const double minimal_seconds = Seconds(Clock::now() - start);
  state.counters["pairs_per_s"] = static_cast<double>(state.iterations()) / relay_seconds;
  state.counters["minimal_pairs_per_s"] = static_cast<double>(state.iterations()) / minimal_seconds;
  state.counters["ratio"] = minimal_seconds / relay_seconds;
}
BENCHMARK(BM_RelayPairing)->UseRealTime();

}  // namespace
