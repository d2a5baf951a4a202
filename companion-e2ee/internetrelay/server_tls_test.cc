// Real TLS through the relay: openssl s_client and Python's ssl module as controllers, openssl
// s_server behind a raw endpoint or behind the control proxy. The relay only reads the server
// name, so a handshake that completes and data that flows both ways show that every byte passed
// unchanged.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/testca/test_ca.h"

namespace internetrelay {
namespace {

using nativestream::ServerProcess;
using relayserve::Peer;
using relayserve::RelayProcess;

const std::string kHandle = "tls-handle-0123456789abcdef";
const std::string kHandleName = kHandle + ".relay.invalid";
const std::string kControlName = "control.relay.invalid";

// Copies bytes both ways between two sockets on a thread of its own, passing on each half-close,
// the way an endpoint hands its relay connection to the server it stands for.
class Bridge {
 public:
  Bridge(int a, int b) {
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this, a, b] { Pump(a, b); });
  }
  ~Bridge() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void Pump(int a, int b) {
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    char buffer[16384];
    while (open[0] || open[1]) {
      pollfd p[3] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0},
                     {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !p[i].revents) continue;
        const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        const int other = fds[1 - i];
        if (n <= 0) {
          open[i] = false;
          ::shutdown(other, SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(other, buffer + sent, n - sent, MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Speaks TLS to 127.0.0.1:PORT as SERVER_NAME over a memory BIO, so that the test decides how the
// ClientHello is cut: its handshake message goes out in records of 40 bytes each.
constexpr const char* kSplitHelloClient = R"(
import socket, ssl, sys
port, name, cafile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname=name)
sock = socket.create_connection(("127.0.0.1", port))
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = out.read()
size = int.from_bytes(hello[3:5], "big")
assert hello[0] == 22 and len(hello) == 5 + size, "one ClientHello record expected"
body = hello[5:]
pieces = [body[i:i + 40] for i in range(0, len(body), 40)]
sock.sendall(b"".join(b"\x16" + hello[1:3] + len(p).to_bytes(2, "big") + p for p in pieces))
print("records", len(pieces), flush=True)

def pump():
    data = out.read()
    if data:
        sock.sendall(data)

def feed():
    chunk = sock.recv(65536)
    if not chunk:
        sys.exit("connection ended")
    inc.write(chunk)

while True:
    try:
        tls.do_handshake()
        pump()
        break
    except ssl.SSLWantReadError:
        pump()
        feed()
print("handshake", tls.version(), flush=True)
tls.write(b"split hello\n")
pump()
got = b""
while b"\n" not in got:
    try:
        got += tls.read(4096)
    except ssl.SSLWantReadError:
        feed()
print("got", got.decode().strip(), flush=True)
)";

class RelayTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::Authority::Create(dir_.path(), "relay-test");
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto issued = ca_->Issue("server", {.names = {kHandleName, kControlName},
                                        .not_before = testca::Date(2020, 1, 1),
                                        .not_after = testca::Date(2090, 1, 1)});
    ASSERT_TRUE(issued) << issued.error().Message();
    issued_ = *issued;
  }

  std::unique_ptr<ServerProcess> OpensslServer() {
    auto server = std::make_unique<ServerProcess>();
    if (!server->Launch({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                         issued_.cert_file, "-key", issued_.key_file, "-naccept", "1"},
                        "ACCEPT 127.0.0.1:")) {
      return nullptr;
    }
    return server;
  }

  // openssl s_client that checks the certificate for `verify_name` and sends `sni`.
  std::unique_ptr<nativestream::ChildProcess> OpensslClient(uint16_t port, const std::string& sni,
                                                            const std::string& verify_name) {
    auto client = nativestream::ChildProcess::Start(
        {.argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                  "-servername", sni, "-CAfile", ca_->ca_file(), "-verify_return_error",
                  "-verify_hostname", verify_name},
         .env = nativestream::EnvironmentWith({})});
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // A raw endpoint registered under kHandle whose connection is handed to `server`.
  std::unique_ptr<Peer> RawEndpoint(const RelayProcess& relay) {
    auto endpoint = relay.Connect();
    EXPECT_TRUE(endpoint);
    if (!endpoint) return nullptr;
    EXPECT_TRUE((*endpoint)->Send("TW-RELAY/1 raw endpoint " + kHandle + "\n"));
    EXPECT_EQ((*endpoint)->ReadLine(), "OK\n");
    return std::move(*endpoint);
  }

  static bool Printed(nativestream::ChildProcess& child, const std::string& text) {
    return child.WaitForStdout(
        [&](const std::string& out) { return out.find(text) != std::string::npos; },
        nativestream::kServerBound);
  }

  nativestream::TempDir dir_;
  std::unique_ptr<testca::Authority> ca_;
  testca::Issued issued_;
};

// The server name as sent, and as upper case with the root's trailing dot.
TEST_F(RelayTlsTest, OpensslReachesTheServerBehindARawEndpoint) {
  for (const std::string& sni : {kHandleName, Upper(kHandleName) + "."}) {
    SCOPED_TRACE(sni);
    auto relay = RelayProcess::Start();
    ASSERT_TRUE(relay);
    auto server = OpensslServer();
    ASSERT_TRUE(server);
    auto endpoint = RawEndpoint(**relay);
    ASSERT_TRUE(endpoint);
    auto upstream = Peer::Connect("127.0.0.1", server->port);
    ASSERT_TRUE(upstream);
    Bridge bridge(endpoint->fd(), (*upstream)->fd());

    auto client = OpensslClient((*relay)->port(), sni, kHandleName);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Printed(*client, "Verify return code: 0 (ok)")) << client->Stderr();
    ASSERT_TRUE(client->WriteStdin(base::AsBytes(std::string_view("ping through the relay\n"))));
    EXPECT_TRUE(server->Printed("ping through the relay"));
    ASSERT_TRUE(server->child->WriteStdin(base::AsBytes(std::string_view("pong back\n"))));
    EXPECT_TRUE(Printed(*client, "pong back"));
  }
}

TEST_F(RelayTlsTest, ClientHelloSplitOverManyRecordsCompletes) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  auto server = OpensslServer();
  ASSERT_TRUE(server);
  auto endpoint = RawEndpoint(**relay);
  ASSERT_TRUE(endpoint);
  auto upstream = Peer::Connect("127.0.0.1", server->port);
  ASSERT_TRUE(upstream);
  Bridge bridge(endpoint->fd(), (*upstream)->fd());

  auto client = nativestream::ChildProcess::Start(
      {.argv = {"/usr/bin/python3", "-c", kSplitHelloClient, std::to_string((*relay)->port()),
                kHandleName, ca_->ca_file()},
       .env = nativestream::EnvironmentWith({})});
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(Printed(**client, "handshake TLS")) << (*client)->Stderr();
  const std::string out = (*client)->Stdout();
  const int records = std::stoi(out.substr(out.find("records ") + 8));
  EXPECT_GE(records, 5);
  EXPECT_TRUE(server->Printed("split hello"));
  ASSERT_TRUE(server->child->WriteStdin(base::AsBytes(std::string_view("whole\n"))));
  EXPECT_TRUE(Printed(**client, "got whole")) << (*client)->Stderr();
}

TEST_F(RelayTlsTest, ControlNameReachesTheServerThroughTheProxy) {
  auto server = OpensslServer();
  ASSERT_TRUE(server);
  auto relay = RelayProcess::Start({"-control-name=" + kControlName,
                                    "-control-proxy=127.0.0.1:" + std::to_string(server->port)});
  ASSERT_TRUE(relay);
  auto client = OpensslClient((*relay)->port(), kControlName, kControlName);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Printed(*client, "Verify return code: 0 (ok)")) << client->Stderr();
  ASSERT_TRUE(client->WriteStdin(base::AsBytes(std::string_view("control ping\n"))));
  EXPECT_TRUE(server->Printed("control ping"));
  ASSERT_TRUE(server->child->WriteStdin(base::AsBytes(std::string_view("control pong\n"))));
  EXPECT_TRUE(Printed(*client, "control pong"));
}

}  // namespace
}  // namespace internetrelay
