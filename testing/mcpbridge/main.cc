// tw-test-mcp-bridge: the MCP tool bridge on one link session, every JSON-RPC line of standard
// input answered on one line of standard output. Files land in $XDG_CACHE_HOME's private artifact
// directory.
//
//   tw-test-mcp-bridge companion RUN_DIRECTORY < requests > answers
//   tw-test-mcp-bridge companion-gone RUN_DIRECTORY
//   tw-test-mcp-bridge mobile TRANSFER_BASE_URL CERTIFICATE_PEM_FILE
//
// companion: a session to the test Companion over a real login and application adoption on
// loopback TCP, whose receive store lies below RUN_DIRECTORY; it offers one file for download,
// "/srv/report.txt". companion-gone: the same session after the Companion went away, so that its
// discovery fails. mobile: a Mobile link's Link API service to the test Mobile, whose camera holds
// a picture of 600000 bytes and whose transfers name the HTTPS endpoint at TRANSFER_BASE_URL
// (companion-e2ee/cmd/tw-link/transfer/mobile_transfer_peer.py with the certificate in the file):
// the file "/srv/photo.bin" is its "/ok/300000".

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/random.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_bridge.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/linkapi/service.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/application/application_companion.h"
#include "testing/linkendpoint/in_process_caller.h"
#include "testing/linkendpoint/mobile_operations.h"

namespace {

using namespace std::chrono_literals;

int fail(const std::string& what) {
  std::cerr << "tw-test-mcp-bridge: " << what << "\n";
  return 1;
}

void serveLines(twlink::linkApplicationSession& session,
                const twlink::mcpBridgeSettings& settings) {
  std::string line;
  while (std::getline(std::cin, line)) {
    base::Result<std::string> answer =
        twlink::executeApplicationMCP(base::Context::Background(), &session, line, settings);
    // As the broker answers the bridge's own failures.
    const std::string out =
        answer ? *answer : twlink::applicationRPCError("", -32603, answer.error().Message());
    std::cout << out << "\n" << std::flush;
  }
}

int serveCompanion(const std::string& run, bool gone) {
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  // The hour before the test Companion's session expires.
  continuous::FakeWallClock wall(*linkapi::ParseTime("2026-12-16T20:00:00Z"));

  auto pair = cspapplication::testing::LoggedInPair::OverLoopbackTcp();
  if (!pair->ok()) return fail(pair->failure());
  companionapp::ApplicationCompanion companion(pair->companion_channel(), pair->companion_fd(), {},
                                               &wall);
  // The one file the Companion offers for download.
  const std::string report = "Tarnwick test report <ok>\n";
  companion.PublishFile("/srv/report.txt", base::Bytes(report.begin(), report.end()));
  std::thread serve([&] {
    if (!companion.Serve()) pair->ShutdownCompanion();
  });

  {
    auto adopted = csplinkruntime::adoptProductApplicationWithVerifier(
        base::Context::Background(), pair->TakeConnection(), pair->TakeChannel(),
        [](base::ByteSpan) { return base::Status(base::Ok()); },
        {.timeout = 20s, .runDirectory = run, .clock = clock.get()});
    if (!adopted) {
      pair->ShutdownCompanion();
      serve.join();
      return fail(adopted.error().Message());
    }
    auto connected = std::make_shared<csplinkruntime::productConnectedSession>();
    connected->application = adopted->client;
    connected->applicationBulk = adopted->bulk;
    const auto& p = adopted->projection;
    auto registry = agentapi::Load();
    if (!registry) return fail(registry.error().Message());
    auto product = csplinkruntime::ProductSession::New(
        {.connected = connected,
         .registry = std::move(*registry),
         .info = {.SessionID = p.session.id,
                  .Endpoint = p.endpoint.type + ":" + p.endpoint.id,
                  .ExpiresAt = p.session.expires_at,
                  .Transport = std::string(csplinkruntime::kTransportFramedRelay)},
         .now = [&] { return wall.Now(); },
         .clock = clock});
    twlink::linkApplicationSession session(
        twlink::linkIdentity{.SessionID = p.session.id,
                             .Endpoint = p.endpoint.type + ":" + p.endpoint.id,
                             .Transport = std::string(csplinkruntime::kTransportFramedRelay),
                             .ExpiresAt = p.session.expires_at},
        std::make_shared<twlink::productCanonicalService>(product), clock);
    twlink::mcpBridgeSettings settings{.clock = clock,
                                       .receiveStores = [&](twlink::linkApplicationSession&) {
                                         return std::vector<std::string>{run};
                                       }};
    if (gone) {
      pair->ShutdownCompanion();
      serve.join();
    }
    serveLines(session, settings);
    (void)product->Close();
    if (adopted->client) adopted->client->Close();
  }
  if (!gone) serve.join();
  return 0;
}

// The byte pattern mobile_transfer_peer.py serves: byte i is (i * 7 + 3) % 251.
std::string peerPattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

int serveMobile(const std::string& base_url, const std::string& certificate_file) {
  std::ifstream in(certificate_file);
  std::stringstream pem;
  pem << in.rdbuf();
  if (pem.str().empty()) return fail("certificate unreadable: " + certificate_file);

  linkendpoint::MobileCamera camera(peerPattern(600000));
  linkendpoint::MobileTransfers transfers({.base_url = base_url, .certificate_pem = pem.str()});
  transfers.Publish("/srv/photo.bin", "/ok/300000", peerPattern(300000));
  auto carrier = std::make_shared<linkendpoint::InProcessCaller>(
      linkendpoint::MobileOperationsAnswerer(&camera, &transfers));

  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  continuous::WallClock& wall = continuous::SystemWallClock();
  const linkapi::WallTime expires = wall.Now() + std::chrono::hours(1);
  auto service = linkapi::newServiceWithClock({.endpoint_type = "mobile",
                                               .endpoint_id = "mobile-1",
                                               .session_id = "mobile-session-1",
                                               .expires_at = expires,
                                               .grant_version = 1,
                                               .categories = {"mobile.camera", "mobile.transfer"},
                                               .caller = carrier,
                                               .clock = [&wall] { return wall.Now(); }});
  if (!service) return fail(service.error().Message());
  twlink::linkApplicationSession session(
      twlink::linkIdentity{.SessionID = "mobile-session-1",
                           .Endpoint = "mobile:mobile-1",
                           .Transport = "relay",
                           .ExpiresAt = linkapi::FormatTime(expires)},
      std::make_shared<twlink::linkCanonicalService>(*service), clock);
  twlink::mcpBridgeSettings settings{.clock = clock, .mobile = twlink::mcpMobileTransferHooks()};
  serveLines(session, settings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "companion" || mode == "companion-gone") && argc == 3) {
    return serveCompanion(argv[2], mode == "companion-gone");
  }
  if (mode == "mobile" && argc == 4) return serveMobile(argv[2], argv[3]);
  return fail(
      "usage: tw-test-mcp-bridge companion|companion-gone RUN_DIRECTORY, or tw-test-mcp-bridge "
      "mobile TRANSFER_BASE_URL CERTIFICATE_PEM_FILE");
}
