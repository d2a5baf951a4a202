// Runs the relay server on 127.0.0.1 with the LAN rendezvous configuration (public locator mode,
// nothing else configured) for client tests: prints "127.0.0.1:PORT" as its first line, serves
// until standard input closes, then says "draining", drains for at most the drain limit, closes
// and exits 0.
//
// With -fake-clock the server's continuous clock moves only when standard input says
// "advance MS"; the runner answers "advanced MS" once every wait has looked at the new time.
//
// With -test-authority FILE it admits relay v2 registrations through the test authority of
// testing/relayv2 (its file format there), and answers "status" lines with "status stalled N
// admitted N waiting N rejectedProofCapacity N". -product-acknowledgement FILE gives the relay a
// product acknowledgement line; -wall-clock-ms MS starts its wall clock at MS, moving with its
// continuous clock, so that tickets of a test deployment's time are in force.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/option_set.h"
#include "companion-e2ee/internetrelay/server.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/relayv2/test_authority.h"

namespace {

// The many connections of load tests must not run into the soft descriptor limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::chrono::milliseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

// A wall clock that stands at `start` when it is made and moves as the continuous clock does, so
// that stepping the relay's clock moves its dates too.
class followingWallClock final : public continuous::WallClock {
 public:
  followingWallClock(std::shared_ptr<continuous::Clock> clock, std::chrono::milliseconds start)
      : clock_(std::move(clock)), start_(start), reading_(clock_->Now().value_or(0)) {}
  continuous::WallTime Now() override {
    return continuous::WallTime(
        start_ + std::chrono::nanoseconds(clock_->Now().value_or(reading_) - reading_));
  }

 private:
  const std::shared_ptr<continuous::Clock> clock_;
  const std::chrono::milliseconds start_;
  const int64_t reading_;
};

}  // namespace

int main(int argc, char** argv) {
  base::FdWriter err_out(STDERR_FILENO);
  base::OptionSet flags("tw-relay-serve", err_out);
  std::string listen;
  int64_t max_waiting = 0, max_frame = 0, per_min = 0, ttl_ms = 0, idle_ms = 0, handshake_ms = 0;
  int64_t drain_ms = 3000;
  bool fake_clock = false;
  std::string control_name, control_proxy, authority_file, acknowledgement_file;
  int64_t wall_ms = 0;
  flags.String("listen", &listen, "127.0.0.1:0", "loopback address to listen on");
  flags.Int("max-waiting", &max_waiting, 0, "registrations that may wait at once (0: default)");
  flags.Int("max-frame-bytes", &max_frame, 0, "largest frame forwarded (0: default)");
  flags.Int("max-connections-per-min", &per_min, 0, "relay v1 connections per source and minute");
  flags.Int("registration-ttl-ms", &ttl_ms, 0, "how long a registration waits for its peer");
  flags.Int("idle-timeout-ms", &idle_ms, 0, "idle bound of each forwarded read and write");
  flags.Int("handshake-timeout-ms", &handshake_ms, 0, "time from accept to a whole registration");
  flags.Int("drain-limit-ms", &drain_ms, 3000, "how long to drain once standard input closes");
  flags.Bool("fake-clock", &fake_clock, false, "move the clock only on \"advance MS\" lines");
  flags.String("control-name", &control_name, "", "TLS server name of control connections");
  flags.String("control-proxy", &control_proxy, "", "where control connections are forwarded");
  flags.String("test-authority", &authority_file, "", "admit relay v2 through the test authority");
  flags.String("product-acknowledgement", &acknowledgement_file, "",
               "file with the relay's product acknowledgement line");
  flags.Int("wall-clock-ms", &wall_ms, 0,
            "Unix ms the relay's wall clock starts at (0: the system's)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Status ok = flags.Parse(args); !ok) {
    return base::Is(ok.error(), base::ErrHelp) ? 0 : 2;
  }
  RaiseDescriptorLimit();

  internetrelay::Config config;
  config.AllowPublicOpaqueLocator = true;
  config.MaxWaitingSessions = max_waiting;
  config.MaxFrameBytes = max_frame;
  config.MaxConnectionsPerMin = per_min;
  config.RegistrationTTL = Ms(ttl_ms);
  config.IdleTimeout = Ms(idle_ms);
  config.HandshakeTimeout = Ms(handshake_ms);
  config.ControlTLSName = control_name;
  config.ControlProxyAddress = control_proxy;

  auto read_file = [](const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return static_cast<bool>(in);
  };
  std::shared_ptr<relayv2::TestAuthority> authority;
  if (!authority_file.empty()) {
    base::Result<std::shared_ptr<relayv2::TestAuthority>> loaded =
        relayv2::TestAuthority::FromFile(authority_file);
    if (!loaded) {
      std::cerr << loaded.error().Message() << "\n";
      return 2;
    }
    authority = *loaded;
    config.RegistryV2Authority = authority;
  }

  std::shared_ptr<continuous::FakeClock> fake;
  std::shared_ptr<continuous::Clock> clock;
  if (fake_clock) {
    // Far from zero, which the rate check refuses as an unusable time.
    fake = std::make_shared<continuous::FakeClock>(int64_t{1} << 40);
    clock = fake;
  } else if (auto system = continuous::NewSystemClock()) {
    clock = *system;
  }
  std::shared_ptr<continuous::WallClock> wall(std::shared_ptr<void>(),
                                              &continuous::SystemWallClock());
  if (wall_ms > 0 && clock) {
    wall = std::make_shared<followingWallClock>(clock, std::chrono::milliseconds(wall_ms));
  }
  std::shared_ptr<internetrelay::Server> server =
      internetrelay::Server::NewWithClocks(config, clock, wall);
  if (!acknowledgement_file.empty()) {
    std::string line;
    if (!read_file(acknowledgement_file, &line)) {
      std::cerr << "product acknowledgement unreadable\n";
      return 2;
    }
    server->SetProductAcknowledgement(base::ToBytes(base::AsBytes(line)));
  }
  if (base::Status listening = server->Listen(listen); !listening) {
    std::cerr << listening.error().Message() << "\n";
    return 1;
  }
  std::cout << server->Address() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (fake && line.starts_with("advance ")) {
      const int64_t ms = std::stoll(line.substr(8));
      fake->Advance(Ms(ms));
      std::promise<void> rechecked;
      server->ClockStepped([&rechecked] { rechecked.set_value(); });
      rechecked.get_future().wait();
      std::cout << "advanced " << ms << std::endl;
    } else if (line.starts_with("acknowledgement ")) {
      // A product acknowledgement for the registrations from now on ("plain": none).
      std::string ack;
      const std::string path = line.substr(16);
      if (path != "plain" && !read_file(path, &ack)) {
        std::cout << "acknowledgement unreadable" << std::endl;
        continue;
      }
      server->SetProductAcknowledgement(base::ToBytes(base::AsBytes(ack)));
      std::cout << "acknowledgement set" << std::endl;
    } else if (line == "status") {
      std::cout << "status stalled " << (authority ? authority->Stalled() : 0) << " admitted "
                << (authority ? authority->Admitted() : 0) << " waiting "
                << server->proofSlotWaiters() << " rejectedProofCapacity "
                << server->rejectedProofCapacity() << std::endl;
    }
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), Ms(drain_ms));
  std::thread drain([&] { (void)server->Drain(ctx); });
  // Said once the relay refuses new registrations, so that tests can rely on it.
  while (!server->Draining()) std::this_thread::yield();
  std::cout << "draining" << std::endl;
  drain.join();
  cancel();
  // Stalled admissions end refused, so the server's admission threads can be joined.
  if (authority) authority->ReleaseStalls();
  server->Close();
  server.reset();
  return 0;
}
