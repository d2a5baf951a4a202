/*
 * Measures what the session layer costs on top of the raw secure channel. Both ends of one
 * loopback connection live in this process: a responder thread answers on fds[1] while the
 * benchmark thread sends on fds[0]. Bare exchanges run first; then the agent's channel moves into
 * a Client, the Client into a connected session, and the timed calls use that same channel and
 * socket. The responder serves both phases in one unbroken loop. Once it is running, the first
 * failure is kept in a string that skips the remaining work, so teardown still happens before the
 * error is reported.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr cspwire::Kind kSecureFrame = 0x36;
constexpr int kBareRounds = 2000;
// Nine bytes of JSON before the 1000 letters and two after them make 1011 bytes.
const std::string kArguments = R"({"note":")" + std::string(1000, 'a') + R"("})";
const std::string kResult = R"({"note":")" + std::string(1000, 'r') + R"("})";

// The Companion's end: every request is answered with a completed result of about 1 KiB that
// names it, sealed and written as one frame, until the link program's end goes away.
void Answer(int fd, csplogin::SecureChannel& channel) {
  base::FdReader in(fd);
  base::FdWriter out(fd);
  while (true) {
    // Blocks until the next frame. The shutdowns in the benchmark's teardown make this read fail,
    // and that is how the thread comes to an end.
    auto frame = cspwire::ReadExpectedFrame(&in, kSecureFrame);
    if (!frame) return;
    auto plain = channel.Open(frame->Payload);
    if (!plain) return;
    auto request = cspapplication::Decode(*plain);
    if (!request) return;
    // Built by splicing text: kResult goes in without quotes and so must itself be valid JSON, and
    // the request id goes in unescaped, which suits the letters, digits and hyphens used for ids
    // here.
    const std::string payload =
        R"({"request_id":")" + request->RequestID + R"(","state":"completed","result":)" + kResult +
        R"(,"evidence":{"kind":"bench","observed_at":"2026-12-16T20:00:00Z"},)"
        R"("context_delta":{"state_revision":1,"observed_at":"2026-12-16T20:00:00Z"}})";
    // The id and method are echoed from the request, so the same loop can answer the bare request
    // and every session call.
    auto encoded = cspapplication::Encode(
        cspapplication::Message{.Kind = cspapplication::kResponse,
                                .RequestID = request->RequestID,
                                .Method = request->Method,
                                .Payload = base::Bytes(payload.begin(), payload.end())});
    if (!encoded) return;
    auto sealed = channel.Seal(*encoded);
    if (!sealed || !cspwire::WriteFrame(&out, kSecureFrame, *sealed)) return;
  }
}

// One canonical call with 1 KiB of arguments through a ProductSession to a Companion over loopback
// TCP, beside a bare sealed request and reply of the same sizes on the same secure channel first
// (the channel then goes to the session's client). `ratio` is calls per second over bare
// exchanges per second.
void BM_ProductSessionCall(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium initialisation failed");
    return;
  }
  int fds[2] = {-1, -1};
  const base::Bytes session_key(64, 0x5E), transcript(64, 0x54);
  auto derived = csplogin::Derive(session_key, transcript);
  if (!cspapplication::testing::LoopbackTcpPair(fds) || !derived) {
    state.SkipWithError("loopback connection and channel keys");
    return;
  }
  // Both channels use the same transcript and derived keys and differ only in role, so each end
  // can open what the other seals without a login exchange being run.
  auto agent = csplogin::NewSecureChannel(csplogin::Role::kAgent, transcript, *derived);
  auto companion = csplogin::NewSecureChannel(csplogin::Role::kCompanion, transcript, *derived);
  if (!agent || !companion) {
    state.SkipWithError("secure channels");
    return;
  }
  // Started after the last early return: destroying a joinable std::thread terminates the program.
  // From here on a failure is recorded in `failure` and control falls through to the join.
  std::thread responder([&] { Answer(fds[1], **companion); });

  // The bare exchange: the very request the session sends, sealed, written, answered and opened.
  const std::string call_payload = jsonrecord::WriteConventional(
      cspapplication::CallRequest{.RequestID = "bench-bare-request-0001",
                                  .Operation = "companion_system_info",
                                  .Arguments = {kArguments}});
  auto encoded = cspapplication::Encode(
      cspapplication::Message{.Kind = cspapplication::kRequest,
                              .RequestID = "bench-bare-request-0001",
                              .Method = cspapplication::kCall,
                              .Payload = base::Bytes(call_payload.begin(), call_payload.end())});
  base::FdReader in(fds[0]);
  base::FdWriter out(fds[0]);
  std::string failure = encoded ? "" : "encode the bare request";
  auto start = Clock::now();
  // One request is in flight at a time, and each reply is read before the next round, so a
  // successful phase leaves no reply unread when the descriptor changes hands. The encoded bytes
  // are reused but sealed afresh each round, which puts sealing and opening inside the measured
  // time.
  for (int i = 0; i < kBareRounds && failure.empty(); ++i) {
    auto sealed = (*agent)->Seal(*encoded);
    if (!sealed || !cspwire::WriteFrame(&out, kSecureFrame, *sealed)) failure = "bare write";
    if (!failure.empty()) break;
    auto frame = cspwire::ReadExpectedFrame(&in, kSecureFrame);
    if (!frame || !(*agent)->Open(frame->Payload)) failure = "bare read";
  }
  const Clock::duration bare = Clock::now() - start;

  std::shared_ptr<csplinkruntime::ProductSession> session;
  // Decides who closes fds[0]: the SocketConnection once this is true, the teardown below
  // otherwise. Closing it in both places could hit an unrelated descriptor that had reused the
  // number.
  bool handed = false;
  if (failure.empty()) {
    // From here on the connection owns the descriptor.
    handed = true;
    auto client = cspapplication::Client::NewClient(
        std::make_unique<cspapplication::testing::SocketConnection>(fds[0]), std::move(*agent));
    auto registry = agentapi::Load();
    if (!client || !registry || !(*client)->Start(base::Context::Background())) {
      failure = "client and registry";
    } else {
      auto connected = std::make_shared<csplinkruntime::productConnectedSession>();
      connected->application = std::move(*client);
      session = csplinkruntime::ProductSession::New(
          {.connected = std::move(connected),
           .registry = std::move(*registry),
           .info = {"bench-session", "companion:bench", "2026-12-16T21:00:00Z",
                    std::string(csplinkruntime::kTransportFramedRelay)},
           .now = [] { return continuous::SystemWallClock().Now(); }});
    }
  }
  linkapi::Call call{.operation = "companion_system_info", .arguments = {kArguments}};
  Clock::duration ours{};
  int64_t n = 0;
  // An empty `failure` also means that `session` was created, so this check must stay ahead of the
  // call through it.
  for (auto _ : state) {
    if (!failure.empty()) break;
    call.request_id = "bench-call-" + std::to_string(++n);
    // The clock is read right around Call, which keeps building the id and checking the state out
    // of the rate.
    start = Clock::now();
    const linkapi::Result result = session->Call(base::Context::Background(), call);
    ours += Clock::now() - start;
    if (result.state != "completed") failure = "call: " + linkapi::WriteResult(result);
    benchmark::DoNotOptimize(result.result.text.data());
  }
  if (session) (void)session->Close();
  if (!handed) ::shutdown(fds[0], SHUT_RDWR);
  ::shutdown(fds[1], SHUT_RDWR);
  // The shutdowns come first because they wake a responder still blocked in its read; joining
  // before them could wait forever. fds[1] is closed only after the join, so the thread never uses
  // a closed or reused descriptor.
  responder.join();
  session.reset();
  if (!handed) ::close(fds[0]);
  ::close(fds[1]);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  using seconds = std::chrono::duration<double>;
  // For example, 2000 calls in 0.5 s are 4000 per second; against 2000 bare rounds in 0.4 s, or
  // 5000 per second, the ratio is 0.8.
  const double calls_per_s = static_cast<double>(n) / seconds(ours).count();
  const double bare_per_s = kBareRounds / seconds(bare).count();
  state.counters["calls_per_s"] = calls_per_s;
  state.counters["bare_per_s"] = bare_per_s;
  state.counters["ratio"] = calls_per_s / bare_per_s;
}
// A fixed count makes the library run the function once instead of repeating it with growing
// counts, each time with the setup and all bare rounds again.
BENCHMARK(BM_ProductSessionCall)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
