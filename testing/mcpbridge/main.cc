// tw-test-mcp-bridge: one link session to the test Companion, over a real login and application
// adoption on loopback TCP, with every JSON-RPC line of standard input answered through the MCP
// tool bridge on one line of standard output. Files land in $XDG_CACHE_HOME's private artifact
// directory; the session's receive store lies below the directory given as the only argument.
// The Companion offers one file for download, "/srv/report.txt".
//
//   tw-test-mcp-bridge RUN_DIRECTORY < requests > answers

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/random.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cmd/tw-link/application_session.h"
#include "companion-e2ee/cmd/tw-link/mcp_bridge.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/companion/application/application_companion.h"

namespace {

using namespace std::chrono_literals;

int fail(const std::string& what) {
  std::cerr << "tw-test-mcp-bridge: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: tw-test-mcp-bridge RUN_DIRECTORY");
  const std::string run = argv[1];
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  // The hour before the test Companion's session expires.
  continuous::FakeWallClock wall(*linkapi::ParseTime("2026-12-16T20:00:00Z"));

  auto pair = cspapplication::testing::LoggedInPair::OverLoopbackTcp();
  if (!pair->ok()) return fail(pair->failure());
  companionapp::ApplicationCompanion companion(pair->companion_channel(), pair->companion_fd(),
                                               {}, &wall);
  // The one file the Companion offers for download.
  const std::string report = "Tarnwick test report <ok>\n";
  companion.PublishFile("/srv/report.txt", base::Bytes(report.begin(), report.end()));
  std::thread serve([&] {
    if (!companion.Serve()) pair->ShutdownCompanion();
  });

  int status = 0;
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
    auto session = std::make_shared<twlink::linkApplicationSession>(
        twlink::linkIdentity{.SessionID = p.session.id,
                             .Endpoint = p.endpoint.type + ":" + p.endpoint.id,
                             .Transport = std::string(csplinkruntime::kTransportFramedRelay),
                             .ExpiresAt = p.session.expires_at},
        std::make_shared<twlink::productCanonicalService>(product), clock);
    twlink::mcpBridgeSettings settings{
        .clock = clock,
        .receiveStores = [&](twlink::linkApplicationSession&) {
          return std::vector<std::string>{run};
        }};

    std::string line;
    while (std::getline(std::cin, line)) {
      base::Result<std::string> answer =
          twlink::executeApplicationMCP(base::Context::Background(), session.get(), line, settings);
      // As the broker answers the bridge's own failures.
      const std::string out =
          answer ? *answer : twlink::applicationRPCError("", -32603, answer.error().Message());
      std::cout << out << "\n" << std::flush;
    }
    (void)product->Close();
    if (adopted->client) adopted->client->Close();
  }
  serve.join();
  return status;
}
