#ifndef COMPANION_E2EE_CSPCARRIER_PEER_FIXTURE_H_
#define COMPANION_E2EE_CSPCARRIER_PEER_FIXTURE_H_

// Real TLS peers for the carrier tests: a test authority made at run time and trusted through
// SSL_CERT_FILE, openssl s_server, and the python3 HTTPS and WebSocket peers in peers/.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspcarrier/tls.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"
#include "testing/testca/test_ca.h"

namespace cspcarrier {

inline constexpr std::chrono::milliseconds kPeerBound(20000);

// A server program that prints "port N" (or openssl's "ACCEPT 127.0.0.1:N") once it listens.
struct PeerProcess : nativestream::ServerProcess {
  static std::unique_ptr<PeerProcess> Start(std::vector<std::string> argv,
                                            const std::string& marker) {
    auto peer = std::make_unique<PeerProcess>();
    if (!peer->Launch(std::move(argv), marker)) return nullptr;
    return peer;
  }

  // A python3 peer of peers/ with its certificate and mode.
  static std::unique_ptr<PeerProcess> Python(const std::string& script,
                                             const testca::Issued& issued,
                                             const std::string& mode) {
    const char* source = getenv("TW_SOURCE_DIR");
    std::string path = std::string(source ? source : ".") + "/companion-e2ee/cspcarrier/peers/" +
                       script;
    return Start({"/usr/bin/python3", path, issued.cert_file, issued.key_file, mode}, "port ");
  }
};

class CarrierPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::Authority::Create(dir_.path(), "trusted");
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto other = testca::Authority::Create(dir_.path(), "untrusted");
    ASSERT_TRUE(other);
    other_ = std::move(*other);
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);
  }

  testca::Issued Leaf(testca::Authority& ca, std::vector<std::string> names, int from_year = 2030,
                      int to_year = 2031) {
    auto issued = ca.Issue("leaf" + std::to_string(serial_++),
                           {.names = std::move(names),
                            .not_before = testca::Date(from_year, 1, 1),
                            .not_after = testca::Date(to_year, 1, 1)});
    EXPECT_TRUE(issued);
    return *issued;
  }

  base::Result<ConnectionPtr> Dial(uint16_t port) {
    return RunTask(io_, DialTcp(base::Context::Background(),
                                Address(boost::asio::ip::make_address("127.0.0.1"), port)));
  }

  base::Result<ConnectionPtr> SecureTo(uint16_t port, const std::string& name) {
    auto tcp = Dial(port);
    if (!tcp) return tcp;
    return RunTask(io_, Secure(base::Context::Background(), std::move(*tcp), name, &clock_));
  }

  nativestream::TempDir dir_;
  std::unique_ptr<testca::Authority> ca_;
  std::unique_ptr<testca::Authority> other_;
  int serial_ = 0;
  boost::asio::io_context io_;
  // The certificates are valid in 2030 only, never at the machine's own time.
  continuous::FakeWallClock clock_{continuous::WallTime(testca::Date(2030, 6, 1))};
};

inline base::ByteSpan Span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_PEER_FIXTURE_H_
