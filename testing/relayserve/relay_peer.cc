/*
 * Gives tests a blocking TCP client for a relay and a handle on a relay server that runs as a
 * child process. Peer owns one descriptor and bounds its reads by polling before each recv, while
 * Send has no time limit. RelayProcess steers the child by lines on its standard input and sees
 * the effect by searching its standard output, where earlier replies remain, so replies are
 * counted to tell new from old.
 */
#include "testing/relayserve/relay_peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/io.h"

namespace relayserve {

namespace {

using Clock = std::chrono::steady_clock;

// Takes dotted IPv4 addresses only, as inet_pton looks up no names. Port 0, used for the source
// address, lets the kernel choose one at bind.
bool Fill(sockaddr_in& addr, const std::string& host, uint16_t port) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

// Waits until the socket is readable; false when the bound passed.
bool WaitReadable(int fd, Clock::time_point until) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal does not extend the bound. Less
    // than a millisecond left is cut to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

base::Result<std::unique_ptr<Peer>> Peer::Connect(const std::string& host, uint16_t port,
                                                  const std::string& source) {
  sockaddr_in to;
  if (!Fill(to, host, port)) return base::Fail("bad relay address");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  // The Peer owns the descriptor from here, so the error returns below close it through the
  // destructor.
  std::unique_ptr<Peer> peer(new Peer(fd));
  if (!source.empty()) {
    sockaddr_in from;
    if (!Fill(from, source, 0)) return base::Fail("bad source address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return base::Fail(base::ErrnoError(errno));
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(base::ErrnoError(errno));
  }
  return peer;
}

Peer::~Peer() { ::close(fd_); }

bool Peer::Send(base::ByteSpan bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the shrinking span. MSG_NOSIGNAL makes a closed
    // connection show up as an error here instead of a SIGPIPE, which by default would end the
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Gives back what arrived: n bytes, or fewer when the bound passed, the stream ended or recv
// failed. The size is the caller's only sign of which it was.
base::Bytes Peer::Read(size_t n, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  base::Bytes out(n);
  size_t got = 0;
  while (got < n && WaitReadable(fd_, until)) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Takes one byte at a time so that whatever follows the newline stays in the socket for the next
// read. A result without '\n' at its end was cut short.
std::string Peer::ReadLine(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  std::string line;
  char c = 0;
  while (c != '\n' && WaitReadable(fd_, until)) {
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    line.push_back(c);
  }
  return line;
}

// True means the stream ended or failed within the bound. What was received before that is
// appended to `out` in either case, and a null `out` discards it.
bool Peer::ReadToEnd(base::Bytes* out, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  uint8_t buffer[65536];
  while (WaitReadable(fd_, until)) {
    const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;  // end of stream or reset: the relay closed
    if (out != nullptr) out->insert(out->end(), buffer, buffer + r);
  }
  return false;
}

void Peer::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool Peer::WaitRelayHasRead(uint16_t relay_port, std::chrono::milliseconds bound) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) return false;
  // Converted to host order to compare with the table, which prints ports as hexadecimal numbers:
  // port 40000 stands there as 9C40.
  const unsigned own_port = ntohs(self.sin_port);
  const auto until = Clock::now() + bound;
  // First until the relay's kernel has acknowledged every byte (it sits in the relay's receive
  // queue), then until the relay has taken it from there.
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) break;
    if (Clock::now() >= until) return false;
    std::this_thread::yield();
  }
  while (Clock::now() < until) {
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // header
    bool pending = false;
    while (std::getline(table, row)) {
      unsigned slot, local_ip, local_port, remote_ip, remote_port, state, tx, rx;
      // Each row describes a socket from its own end, so the relay's end of this connection has
      // the relay's port as local and ours as remote. Its rx is the count of bytes received but
      // not yet read by the relay.
      if (std::sscanf(row.c_str(), " %u: %x:%x %x:%x %x %x:%x", &slot, &local_ip, &local_port,
                      &remote_ip, &remote_port, &state, &tx, &rx) == 8 &&
          local_port == relay_port && remote_port == own_port) {
        pending = rx != 0;
      }
    }
    if (!pending) return true;
    std::this_thread::yield();
  }
  return false;
}

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(std::vector<std::string> args) {
  nativestream::ChildOptions options;
  options.argv.push_back(TW_RELAY_SERVE_PATH);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = nativestream::EnvironmentWith({});
  auto child = nativestream::ChildProcess::Start(options);
  if (!child) return base::Fail(child.error());
  std::unique_ptr<RelayProcess> relay(new RelayProcess());
  relay->child_ = std::move(*child);
  const bool listening = relay->child_->WaitForStdout(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, kBound);
  const std::string out = relay->child_->Stdout();
  const size_t colon = out.find(':');
  if (!listening || colon == std::string::npos) {
    // Returning here destroys `relay`, whose destructor terminates the child.
    return base::Fail("relay did not start: " + relay->child_->Stderr());
  }
  relay->host_ = out.substr(0, colon);
  relay->port_ = static_cast<uint16_t>(std::stoi(out.substr(colon + 1)));
  return relay;
}

RelayProcess::~RelayProcess() {
  if (child_) child_->Terminate(std::chrono::seconds(5));
}

bool RelayProcess::Advance(std::chrono::milliseconds by) {
  const std::string command = "advance " + std::to_string(by.count()) + "\n";
  if (!child_->WriteStdin(base::AsBytes(command))) return false;
  // Output from earlier steps stays in the searched text, so the third step waits until "advanced
  // " occurs three times. Waiting for one occurrence would let it return on the first step's
  // reply.
  const size_t want = ++advances_;
  return child_->WaitForStdout(
      [want](const std::string& out) {
        size_t seen = 0;
        for (size_t at = out.find("advanced "); at != std::string::npos;
             at = out.find("advanced ", at + 1)) {
          ++seen;
        }
        return seen >= want;
      },
      kBound);
}

// Returns the reply line without its newline, or an empty string when the write fails or no new
// reply comes within kBound.
std::string RelayProcess::Ask(std::string_view command, std::string_view reply) {
  // Replies are counted so that each question takes the answer that came after it.
  const std::string prefix = std::string(reply);
  auto count = [&prefix](const std::string& out) {
    size_t seen = 0;
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
      if (at == 0 || out[at - 1] == '\n') ++seen;
    }
    return seen;
  };
  // Counted before the command is written; a quick reply would otherwise be taken for an old one.
  const size_t before = count(child_->Stdout());
  const std::string line = std::string(command) + "\n";
  if (!child_->WriteStdin(base::AsBytes(line))) return "";
  if (!child_->WaitForStdout([&](const std::string& out) { return count(out) > before; }, kBound)) {
    return "";
  }
  const std::string out = child_->Stdout();
  size_t at = std::string::npos, seen = 0;
  for (size_t i = out.find(prefix); i != std::string::npos; i = out.find(prefix, i + 1)) {
    if (i == 0 || out[i - 1] == '\n') {
      at = i;
      // With two earlier replies, `before` is 2 and the loop stops at the third match, the first
      // one that is new.
      if (++seen > before) break;
    }
  }
  const size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Closing standard input starts the child's drain. This returns once that is announced, with the
// child still running, and Stop later collects its exit.
bool RelayProcess::BeginStop() {
  child_->CloseStdin();
  stdin_closed_ = true;
  return child_->WaitForStdout(
      [](const std::string& out) { return out.find("draining\n") != std::string::npos; }, kBound);
}

int RelayProcess::Stop(std::chrono::milliseconds bound) {
  if (!stdin_closed_) child_->CloseStdin();
  const int status = child_->Wait(bound);
  // Leaves the destructor nothing to terminate. Advance, Ask and BeginStop use child_ unchecked,
  // so none of them may follow Stop.
  child_.reset();
  return status;
}

}  // namespace relayserve
