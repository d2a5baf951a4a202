/*
 * Compares the TLS exporter value that SessionTransportBinding returns with the one a Python peer
 * prints for the same connection, then checks that connections of the wrong kind are refused. Each
 * test starts a peer process, takes the port it announces, connects a client over loopback and
 * passes the client's SSL to the function. Both helpers record success in a flag instead of
 * failing, so a test has to assert started and then connected before it uses the rest.
 */
#include "companion-e2ee/internal/turnaccess/transport_binding.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "testing/nativestream/server_process.h"
#include "testing/nativestream/child_process.h"

namespace turnaccess {
namespace {

// The media access service's "direct" mode prints its own exporter output after the handshake.
struct DirectPeer {
  explicit DirectPeer(std::vector<std::string> options) {
    const char* source = getenv("TW_SOURCE_DIR");
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(source ? source : ".") + "/testing/registry/media_access_peer.py", dir.path(),
        "direct"};
    argv.insert(argv.end(), options.begin(), options.end());
    started = server.Launch(argv, "port ");
  }
  nativestream::TempDir dir;
  nativestream::ServerProcess server;
  bool started = false;
};

// A blocking TLS 1.2-or-later client offering `alpn`, without certificate checks: the exporter
// needs only a finished handshake.
struct Client {
  Client(uint16_t port, const std::string& alpn) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure ssl stays null and connected stays false, so the pointer must not be used before
    // connected is checked.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    ssl.reset(SSL_new(ctx.get()));
    // ALPN goes on the wire as one length byte and then the name: the 17 characters of
    // "tw-media-access/1" follow a byte of value 17.
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        wire.size());
    SSL_set_fd(ssl.get(), fd);
    connected = SSL_connect(ssl.get()) == 1;
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the
    // close below is needed.
    ssl.reset();
    if (fd >= 0) close(fd);
  }
  struct CtxFree {
    void operator()(SSL_CTX* c) { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  int fd = -1;
  bool connected = false;
};

TEST(TurnAccessTest, TransportBindingEqualsPeerExporter) {
  DirectPeer peer({});
  ASSERT_TRUE(peer.started);
  Client client(peer.server.port, "tw-media-access/1");
  ASSERT_TRUE(client.connected);
  auto binding = SessionTransportBinding(client.ssl.get());
  ASSERT_TRUE(binding) << binding.error().Message();
  EXPECT_TRUE(peer.server.Printed("binding " + base::HexEncode(*binding) + "\n"));
}

TEST(TurnAccessTest, TransportBindingNeedsTls13AndProtocol) {
  struct Case {
    std::vector<std::string> options;
    std::string offered;
  } cases[] = {
      {{"tls12"}, "tw-media-access/1"},
      {{"alpn=tw-media-access/2"}, "tw-media-access/2"},
  };
  for (const Case& c : cases) {
    DirectPeer peer(c.options);
    ASSERT_TRUE(peer.started);
    Client client(peer.server.port, c.offered);
    // Both handshakes must finish, so that the refusal comes from the version or protocol check
    // and not from an incomplete connection.
    ASSERT_TRUE(client.connected) << c.offered;
    auto binding = SessionTransportBinding(client.ssl.get());
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().Message(), "Media session admission rejected");
  }
  EXPECT_FALSE(SessionTransportBinding(nullptr));
}

}  // namespace
}  // namespace turnaccess
