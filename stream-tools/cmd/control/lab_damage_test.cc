// The lab hub's damage switch against a real HTTP server on loopback (Python's http.server), on
// a stepped clock for the 3 s limit.
#include "stream-tools/cmd/control/lab_damage.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "stream-tools/cmd/control/controller.h"
#include "stream-tools/cmd/control/lab_peer.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace control {
namespace {

using namespace std::chrono_literals;

// Answers every POST with the status given on its command line ("stall": never answers) and
// prints each request as one JSON line.
constexpr const char* kHub = R"PY(
import http.server, json, sys, threading
mode = sys.argv[1]
class Hub(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        print(json.dumps({"method": self.command, "path": self.path,
                          "token": self.headers.get("X-Lab-Token"),
                          "type": self.headers.get("Content-Type"),
                          "body": body.decode()}), flush=True)
        if mode == "stall":
            threading.Event().wait()
        self.send_response(int(mode))
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// A hub process for one test. The constructor returns once the server can take connections, and
// what the process prints is the record of what it was sent.
struct Hub {
  explicit Hub(const std::string& mode) {
    nativestream::ChildOptions options;
    options.argv = {"/usr/bin/python3", "-c", kHub, mode};
    options.env = nativestream::EnvironmentWith({});
    auto started = nativestream::ChildProcess::Start(options);
    EXPECT_TRUE(started) << started.error().Message();
    // The failure is already recorded; `child` stays null and `url` empty.
    if (!started) return;
    child = std::move(*started);
    // The script binds port 0, so the system picks a free port, and prints its number as the first
    // line. Waiting for the newline makes sure the whole number has arrived, and the server is
    // listening before it prints.
    EXPECT_TRUE(child->WaitForStdout(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, kBound))
        << child->Stderr();
    url = "http://127.0.0.1:" + child->Stdout().substr(0, child->Stdout().find('\n'));
  }
  // The n-th request the hub saw.
  nlohmann::json Request(size_t n = 1) {
    // The port line comes before the requests, so request n is complete only once n + 1 newlines
    // are there: two for the first request.
    EXPECT_TRUE(child->WaitForStdout(
        [&](const std::string& out) { return size_t(std::count(out.begin(), out.end(), '\n')) > n; },
        kBound));
    std::string out = child->Stdout();
    size_t at = 0;
    // Each round steps past one line. With output "40123\n{...}\n" and n = 1, `at` becomes 6, the
    // start of the first JSON line.
    for (size_t i = 0; i < n; ++i) at = out.find('\n', at) + 1;
    return nlohmann::json::parse(out.substr(at, out.find('\n', at) - at));
  }
  std::unique_ptr<nativestream::ChildProcess> child;
  std::string url;
};

// The zeroed port lets the system choose a free one, which getsockname then reads back in network
// byte order.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening: connections are refused
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(LabDamageTest, PostsTheChoiceAndAcceptsOnly204) {
  continuous::FakeClock clock;
  Hub ok("204");
  ASSERT_TRUE(PostLabDamageChoice(ok.url, kToken, true, clock));
  auto seen = ok.Request();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/api/lab-damage");
  EXPECT_EQ(seen["token"], kToken);
  EXPECT_EQ(seen["type"], "application/json");
  EXPECT_EQ(seen["body"], R"({"enabled":true})");

  // 200 is a success in HTTP too, yet it is refused: only 204 counts as the switch having been
  // set.
  Hub other("200");
  auto st = PostLabDamageChoice(other.url, kToken, false, clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Labor-Schalter nicht verfügbar (HTTP 200)");
  EXPECT_EQ(other.Request()["body"], R"({"enabled":false})");
}

TEST(LabDamageTest, ClosedPortAndStalledAnswerAreUnreachable) {
  continuous::FakeClock clock;
  auto refused = PostLabDamageChoice(ClosedPort(), kToken, false, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Labor-Signalisierung nicht erreichbar");

  Hub stalled("stall");
  base::Status result;
  // The call blocks until the stepped clock moves, so it needs a thread of its own while the test
  // moves the clock.
  std::thread call([&] { result = PostLabDamageChoice(stalled.url, kToken, false, clock); });
  // The clock may only be advanced once the call has its 3 s limit pending; advanced earlier, the
  // steps below would not count towards that limit.
  ASSERT_TRUE(clock.WaitForPending({3s}));
  (void)stalled.Request();  // the request went out and waits for its answer
  // 2999 ms leave 1 ms of the limit, which must still be pending; the next step reaches 3000 ms
  // and ends the call.
  clock.Advance(2999ms);
  EXPECT_TRUE(clock.WaitForPending({1ms})) << "not given up before 3 s";
  clock.Advance(1ms);
  // `result` is written by the other thread and may be read only after the join.
  call.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Labor-Signalisierung nicht erreichbar");
}

TEST(LabDamageTest, RequestsThatCannotBeBuiltAreRefused) {
  continuous::FakeClock clock;
  // In turn: wrong scheme, no scheme, no host, and a port that is no number. The message prefix
  // shows that the request was refused while being built and not by a failed connection.
  for (const char* server : {"https://127.0.0.1:1", "127.0.0.1:1", "http://", "http://host:x"}) {
    auto st = PostLabDamageChoice(server, kToken, false, clock);
    ASSERT_FALSE(st) << server;
    EXPECT_TRUE(st.error().Message().starts_with("lab hub request: ")) << st.error().Message();
  }
  // Sent as it is, this token would end its header line and add an X-Admin header. Nothing listens
  // on the port, so a request that did go out would report the hub as unreachable instead of
  // carrying the prefix checked below.
  auto injected = PostLabDamageChoice(ClosedPort(), "0123456789abcdef\r\nX-Admin: 1", false, clock);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().Message().starts_with("lab hub request: "));
}

// With the damage control on, every start asks the hub first; a refusal starts no receiver.
TEST(LabDamageTest, RestartFailsWithoutReceiverWhenTheHubRefuses) {
  Hub hub("200");
  LabPeer peer;
  continuous::FakeClock clock;
  Records records;
  ControllerConfig c;
  c.path = TW_FAKE_PEER_PATH;
  c.native = "/opt/view";
  c.server = hub.url;
  c.capture = "native-dxgi";
  c.token = kToken;
  c.labDamageControl = true;
  c.damageHints = true;
  c.environment = {peer.EnvEntry()};
  // Declared after the peer, the clock and the records, so it is destroyed before the objects it
  // refers to.
  controller ctrl(std::move(c), &clock);
  ctrl.SetUpdate([&](message m) { records.Add(std::move(m)); });
  ctrl.switchCodec("vp8", 30, 18);  // damage hints need VP9
  auto failed = records.WaitFor(OfType("error"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error,
            "Dirty-Rectangle-Einstellung fehlgeschlagen: Labor-Schalter nicht verfügbar (HTTP 200)");
  // The hints are switched on in the configuration, but with VP8 the hub is still told false.
  EXPECT_EQ(hub.Request()["body"], R"({"enabled":false})");
  EXPECT_EQ(peer.Starts(), 0);
  EXPECT_EQ(records.Count(OfType("connecting")), 0u);
  // With VP9 the same configuration asks for true. The first error stays in the collector, so the
  // wait is for a second one, and the hub's second request is the one to look at.
  ctrl.switchCodec("vp9", 30, 18);
  ASSERT_TRUE(records.WaitFor(OfType("error"), 2));
  EXPECT_EQ(hub.Request(2)["body"], R"({"enabled":true})");
  EXPECT_EQ(peer.Starts(), 0);
}

}  // namespace
}  // namespace control
