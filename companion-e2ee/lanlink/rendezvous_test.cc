#include "companion-e2ee/lanlink/rendezvous.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/host_port.h"
#include "base/unique_fd.h"

namespace lanlink {
namespace rendezvous_test {

using std::chrono::hours;
using std::chrono::nanoseconds;

base::UniqueFd Dial(const std::string& address) {
  auto split = base::SplitHostPort(address);
  EXPECT_TRUE(split);
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(split->port);
  inet_pton(AF_INET, split->host.c_str(), &to.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

void Send(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Up to and with the next line feed, or what came before the stream ended.
std::string Line(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

TEST(LanRendezvous, LimitsAndAddressesAreCheckedBeforeListening) {
  struct Row {
    const char* name;
    RendezvousLimits limits;
    std::string address;
    bool allow_lan;
    std::string error;  // empty: starts
  };
  const auto with = [](auto change) {
    RendezvousLimits limits;
    change(limits);
    return limits;
  };
  const Row rows[] = {
      {"all defaults", {}, "", false, ""},
      {"frame 1023", with([](auto& l) { l.MaxFrameBytes = 1023; }), "", false,
       "bounded LAN rendezvous resources required"},
      {"frame 1024", with([](auto& l) { l.MaxFrameBytes = 1024; }), "", false, ""},
      {"frame 16 MiB + 1", with([](auto& l) { l.MaxFrameBytes = 16777217; }), "", false,
       "bounded LAN rendezvous resources required"},
      {"waiting 4097", with([](auto& l) { l.MaxWaitingSessions = 4097; }), "", false,
       "bounded LAN rendezvous resources required"},
      {"negative waiting", with([](auto& l) { l.MaxWaitingSessions = -1; }), "", false,
       "bounded LAN rendezvous resources required"},
      {"connections 10,001", with([](auto& l) { l.MaxConnectionsPerMin = 10001; }), "", false,
       "bounded LAN rendezvous resources required"},
      {"handshake one hour", with([](auto& l) { l.HandshakeTimeout = hours(1); }), "", false, ""},
      {"handshake one hour and 1 ns",
       with([](auto& l) { l.HandshakeTimeout = hours(1) + nanoseconds(1); }), "", false,
       "bounded LAN rendezvous lifetime required"},
      {"negative idle", with([](auto& l) { l.IdleTimeout = nanoseconds(-1); }), "", false,
       "bounded LAN rendezvous lifetime required"},
      {"resources before lifetime", with([](auto& l) {
         l.MaxFrameBytes = 5;
         l.RegistrationTTL = hours(2);
       }),
       "", false, "bounded LAN rendezvous resources required"},
      {"scheme", {}, "tcp://127.0.0.1:0", false, "rendezvous host:port required"},
      {"wildcard", {}, "0.0.0.0:0", false, "wildcard rendezvous bind requires explicit opt-in"},
      {"no host", {}, ":0", false, "wildcard rendezvous bind requires explicit opt-in"},
      {"v6 wildcard", {}, "[::]:0", false, "wildcard rendezvous bind requires explicit opt-in"},
      {"LAN address",
       {},
       "192.0.2.1:0",
       false,
       "non-loopback rendezvous bind requires explicit opt-in"},
      {"wildcard with opt-in", {}, "0.0.0.0:0", true, ""},
      {"a name", {}, "localhost:0", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = StartRendezvous(row.address, row.allow_lan, row.limits);
    if (row.error.empty()) {
      ASSERT_TRUE(started) << started.error().Message();
      EXPECT_TRUE((*started)->Close());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Message(), row.error);
    }
  }
}

TEST(LanRendezvous, PairsTwoPeersOnAnEphemeralLoopbackPort) {
  auto rendezvous = StartRendezvous("", false, {});
  ASSERT_TRUE(rendezvous) << rendezvous.error().Message();
  const std::string address = (*rendezvous)->Addr();
  ASSERT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");

  const std::string handle = "lan-rendezvous-test-handle-01";
  base::UniqueFd endpoint = Dial(address);
  Send(endpoint.get(), "TW-RELAY/1 frame endpoint " + handle + "\n");
  EXPECT_EQ(Line(endpoint.get()), "OK\n");
  base::UniqueFd controller = Dial(address);
  Send(controller.get(), "TW-RELAY/1 frame controller " + handle + "\n");
  EXPECT_EQ(Line(controller.get()), "OK\n");
  // One frame: its four-byte length, then the bytes.
  Send(controller.get(), std::string("\0\0\0\x06hello\n", 10));
  char got[10] = {};
  ASSERT_EQ(::recv(endpoint.get(), got, sizeof got, MSG_WAITALL), 10);
  EXPECT_EQ(std::string(got + 4, 6), "hello\n");

  // Close ends the paired connections and is the same the second time.
  EXPECT_TRUE((*rendezvous)->Close());
  EXPECT_EQ(Line(endpoint.get()), "");
  EXPECT_TRUE((*rendezvous)->Close());
  base::UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto split = base::SplitHostPort(address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(split->port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

TEST(LanRendezvous, DrainFailsWaitingPeersAndRefusesNewOnes) {
  auto rendezvous = StartRendezvous("", false, {});
  ASSERT_TRUE(rendezvous);
  const std::string address = (*rendezvous)->Addr();
  base::UniqueFd waiting = Dial(address);
  Send(waiting.get(), "TW-RELAY/1 frame endpoint lan-rendezvous-drain-handle-0\n");
  EXPECT_EQ(Line(waiting.get()), "OK\n");
  // The waiting registration is failed by the drain, which then finds nothing in progress.
  EXPECT_TRUE((*rendezvous)->Drain(base::Context::Background()));
  EXPECT_EQ(Line(waiting.get()).find("OK"), std::string::npos);
  base::UniqueFd late = Dial(address);
  // The relay may have closed it before this is sent: only the answer counts.
  const std::string_view line = "TW-RELAY/1 frame controller lan-rendezvous-drain-handle-0\n";
  (void)::send(late.get(), line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Line(late.get()).find("OK"), std::string::npos);
  EXPECT_TRUE((*rendezvous)->Close());
}

}  // namespace rendezvous_test
}  // namespace lanlink
