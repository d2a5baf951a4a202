// One `connect` by Computer ID from a fresh copy of the link package, on the local lab's servers
// (tw-lab-servers on the lab's ports, under the machine's lock of them), timed from the start of
// TarnwickLink until the test Companion says it got the first Link application frame. The parts of
// that time no connect can do without are counted where they are served and timed once each in the
// same run: the Registry exchanges (the lab's Registry front counts the connections it forwards,
// one per exchange), the relay connections (the relay front counts them; each costs at least its
// opening round trip) and the Argon2 stretches (counted inside the connect's processes by the
// preloaded argon2_count_preload.cc, with their parameters). `ratio` is their sum over the
// connect's time (goal: at least 0.8). The connect's `--diagnostics 2` lines are kept beside the
// scratch folder for a look at what the rest of the time is.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/primitives/argon2.h"
#include "bench/scratch_folder.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/nativestream/child_process.h"

#ifdef TW_LAB_MISSING
#define TW_LAB_DEPLOYMENT_EXECUTABLE ""
#define TW_LAB_SERVERS_EXECUTABLE ""
#define TW_LINK_PACKAGE_DIR ""
#define TW_ARGON2_COUNT_PRELOAD ""
namespace labports {
constexpr uint16_t kRegistryPort = 7441, kRelayPort = 7442;
inline base::Result<std::chrono::seconds> WaitBound() { return std::chrono::seconds(0); }
}  // namespace labports
namespace {
std::optional<uint64_t> EmbeddedLabDayMS() { return std::nullopt; }
}  // namespace
#else
#include "companion-e2ee/csplinkruntime/embedded_texts.h"
#include "testing/lab/lab_ports.h"
#include "testing/trust/lab_deployment.h"
namespace {
// The day of the deployment the package embeds, which a run after midnight UTC would not make.
std::optional<uint64_t> EmbeddedLabDayMS() {
  const auto manifest = trust::DecodeLabManifest(csplinkruntime::linkedEmbeddedTexts().manifest);
  if (!manifest) return std::nullopt;
  return manifest->IssuedAtMS;
}
}  // namespace
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using std::chrono::seconds;

constexpr std::string_view kFirstFrame =
    "tw-test-companion: application: the first Link application frame arrived";
constexpr std::string_view kRegistryCounted = "tw-lab-servers: counted registry exchange\n";
constexpr std::string_view kRelayCounted = "tw-lab-servers: counted relay connection\n";
constexpr seconds kStepBound{240};
// Each part is timed this many times; its median stands for it.
constexpr int kTimings = 9;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Tail(const std::string& text) {
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// Milliseconds of one relay round trip: a connection to the relay and one relay v1 request that
// the relay answers at once, a locator it does not know.
std::optional<double> RelayRoundTrip(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "TW-RELAY/1 resolve controller " + std::string(64, 'b') + "\n";
  const Clock::time_point start = Clock::now();
  std::optional<double> took;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    if (c == '\n') took = Ms(Clock::now() - start).count();
  }
  ::close(fd);
  return took;
}

// A time reference asked for, as a link program asks before it trusts any Registry date.
std::optional<base::Bytes> TimeRequest(const std::string& audience) {
  namespace v2 = cspregistryv2;
  v2::ServiceRequest r;
  r.Domain = std::string(v2::kServiceRequestDomain);
  r.Version = v2::kServiceVersion;
  r.Operation = std::string(v2::kOpTimeReference);
  r.Audience = audience;
  r.RequestID = cspwire::ByteString(twregistryservice::testing::RandomBytes(32));
  r.IssuedAtMS = v2::kTimeRequestIssuedAtMS;
  r.ExpiresAtMS = v2::kTimeRequestExpiresAtMS;
  v2::TimeReferenceRequest payload;
  payload.Domain = std::string(v2::kTimeReferenceDomain);
  payload.RequestNonce = r.RequestID;
  base::Result<base::Bytes> body = cspwire::MarshalExact(payload);
  if (!body) return std::nullopt;
  r.Payload = cspwire::ByteString(*body);
  base::Result<base::Bytes> encoded = v2::EncodeRequest(r);
  if (!encoded) return std::nullopt;
  return *encoded;
}

// Milliseconds of one Registry exchange like the connect's own.
std::optional<double> RegistryExchange(uint16_t port, const std::string& audience) {
  const std::optional<base::Bytes> request = TimeRequest(audience);
  if (!request) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const base::Bytes reply = twregistryservice::testing::Exchange(port, *request, 1);
  if (twregistryservice::testing::ResponseOf(reply).empty()) return std::nullopt;
  return Ms(Clock::now() - start).count();
}

// The stretches the preload logged, each as (type, passes, memory KiB, lanes, output bytes).
using Stretch = std::tuple<int, uint32_t, uint32_t, uint32_t, uint32_t>;
std::vector<Stretch> LoggedStretches(const std::string& path) {
  std::vector<Stretch> out;
  std::istringstream in(ReadText(path));
  std::string word;
  Stretch s;
  while (in >> word >> std::get<0>(s) >> std::get<1>(s) >> std::get<2>(s) >> std::get<3>(s) >>
         std::get<4>(s)) {
    if (word == "argon2") out.push_back(s);
  }
  return out;
}

// Milliseconds of one Argon2id computation with these parameters.
std::optional<double> TimeStretch(const Stretch& s) {
  const base::Bytes password(32, 0x50), salt(16, 0x53);
  primitives::Argon2idParams params;
  params.time_cost = std::get<1>(s);
  params.memory_kib = std::get<2>(s);
  params.lanes = std::get<3>(s);
  params.output_length = std::get<4>(s);
  const Clock::time_point start = Clock::now();
  if (!primitives::Argon2id(password, salt, {}, {}, params)) return std::nullopt;
  return Ms(Clock::now() - start).count();
}

struct Parts {
  size_t registry_exchanges = 0, relay_connections = 0;
  std::vector<Stretch> stretches;
  double registry_ms = 0, relay_ms = 0, argon2_ms = 0;
  double Sum() const {
    return registry_exchanges * registry_ms + relay_connections * relay_ms + argon2_ms;
  }
};

// The parts counted for the connect, each timed in this run; an error names what failed.
std::optional<std::string> TimeParts(Parts& p, uint16_t registry_port, uint16_t relay_port,
                                     const std::string& audience) {
  std::vector<double> registry, relay;
  for (int i = 0; i < kTimings; ++i) {
    std::optional<double> r = RegistryExchange(registry_port, audience);
    std::optional<double> t = RelayRoundTrip(relay_port);
    if (!r) return "a Registry exchange got no reply";
    if (!t) return "a relay round trip got no answer";
    registry.push_back(*r);
    relay.push_back(*t);
  }
  p.registry_ms = Median(registry);
  p.relay_ms = Median(relay);
  // Each set of parameters timed once, and that time counted for every stretch made with it.
  std::map<Stretch, double> by_parameters;
  for (const Stretch& s : p.stretches) {
    if (!by_parameters.contains(s)) {
      std::optional<double> took = TimeStretch(s);
      if (!took) return "an Argon2id stretch with the logged parameters failed";
      by_parameters[s] = *took;
    }
    p.argon2_ms += by_parameters[s];
  }
  return std::nullopt;
}

// The lab's fixed loopback ports, which the link package's own connection information names.
// tw-lab-servers holds the machine's lock of them for as long as its servers run, which is as
// long as the benchmark reaches them.
constexpr uint16_t kRegistryPort = labports::kRegistryPort, kRelayPort = labports::kRelayPort;

struct Run {
  nativestream::TempDir dir;  // removed last, once every program has stopped
  std::unique_ptr<nativestream::ChildProcess> servers, connect;
  std::ostringstream timeline;  // the servers' lines from the connect's start, each stamped
  ~Run() {
    if (connect) {
      ::kill(connect->pid(), SIGINT);
      connect->Wait(std::chrono::seconds(30));
      // Its diagnostics whole, and the servers' lines, for a look at where the time went.
      const std::string kept = benchscratch::Folder() + "/BM_ConnectToFirstByte";
      std::ofstream(kept + ".diagnostics.log") << connect->Stderr();
      std::ofstream(kept + ".servers.log") << timeline.str();
    }
    if (servers) {
      servers->CloseStdin();
      servers->Wait(std::chrono::seconds(60));
    }
  }
};

// The deployment and its servers on the lab's ports, and a fresh copy of the link package.
std::optional<std::string> StartLab(Run& run, std::string& password_file) {
  if (run.dir.path().empty()) return "no scratch directory";
  const base::Result<std::chrono::seconds> ports_wait = labports::WaitBound();
  if (!ports_wait) return ports_wait.error().Message();
  const uint16_t registry_port = kRegistryPort, relay_port = kRelayPort;
  const std::optional<uint64_t> day_ms = EmbeddedLabDayMS();
  if (!day_ms) return "the build embeds no lab deployment";
  auto deployment = nativestream::ChildProcess::Start(
      {.argv = {TW_LAB_DEPLOYMENT_EXECUTABLE, "-out", run.dir.path() + "/deployment",
                "-registry-port", std::to_string(registry_port), "-relay-port",
                std::to_string(relay_port), "-now-ms", std::to_string(*day_ms)},
       .env = nativestream::EnvironmentWith({})});
  if (!deployment) return deployment.error().Message();
  if ((*deployment)->Wait(kStepBound) != 0) return "tw-lab-deployment: " + (*deployment)->Stderr();

  auto servers = nativestream::ChildProcess::Start(
      {.argv = {TW_LAB_SERVERS_EXECUTABLE, "-relay-port", std::to_string(relay_port),
                "-count-connections", run.dir.path() + "/deployment"},
       .env = nativestream::EnvironmentWith({})});
  if (!servers) return servers.error().Message();
  run.servers = std::move(*servers);
  constexpr std::string_view kPasswordFile = "tw-lab-servers: password file ";
  // Their start may first wait for another holder of the lab's ports, which they bound.
  if (!run.servers->WaitForStdout(
          [&](const std::string& out) { return out.find(kPasswordFile) != std::string::npos; },
          kStepBound + *ports_wait)) {
    return "tw-lab-servers did not start: " + Tail(run.servers->Stdout() + run.servers->Stderr());
  }
  const std::string out = run.servers->Stdout();
  const size_t at = out.find(kPasswordFile) + kPasswordFile.size();
  password_file = out.substr(at, out.find('\n', at) - at);

  std::error_code ec;
  std::filesystem::copy(
      TW_LINK_PACKAGE_DIR, run.dir.path() + "/package",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return "the link package was not copied: " + ec.message();
  return std::nullopt;
}

void BM_ConnectToFirstByte(benchmark::State& state) {
#ifdef TW_LAB_MISSING
  state.SkipWithError("the lab's programs are not built here (configure with TW_LAB=ON)");
  return;
#endif
  for (auto _ : state) {
    Run run;
    std::string password_file;
    if (std::optional<std::string> failed = StartLab(run, password_file)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    const std::string argon2_log = run.dir.path() + "/argon2.log";
    const size_t before = run.servers->Stdout().size();
    const Clock::time_point start = Clock::now();
    auto connect = nativestream::ChildProcess::Start(
        {.argv = {run.dir.path() + "/package/TarnwickLink", "connect", "--endpoint-type",
                  "companion", "--computer-id", "123456789", "--password-file", password_file,
                  "--diagnostics", "2"},
         .env = nativestream::EnvironmentWith({"XDG_CACHE_HOME=" + run.dir.path(),
                                               "LD_PRELOAD=" TW_ARGON2_COUNT_PRELOAD,
                                               "TW_BENCH_ARGON2_LOG=" + argon2_log})});
    if (!connect) {
      state.SkipWithError(connect.error().Message().c_str());
      return;
    }
    run.connect = std::move(*connect);
    std::optional<Clock::time_point> first;
    size_t seen = before;
    const bool arrived = run.servers->WaitForStdout(
        [&](const std::string& out) {
          // Each line the servers say is stamped as it arrives, for a look at where time went.
          for (size_t end = out.find('\n', seen); end != std::string::npos;
               end = out.find('\n', seen)) {
            run.timeline << Ms(Clock::now() - start).count() << " ms "
                         << out.substr(seen, end + 1 - seen);
            seen = end + 1;
          }
          if (out.find(kFirstFrame, before) == std::string::npos) return false;
          if (!first) first = Clock::now();
          return true;
        },
        kStepBound);
    // Read at once: what the owner stretches after the first frame is no part of the connect.
    const std::vector<Stretch> stretches = LoggedStretches(argon2_log);
    for (const auto& [type, passes, memory_kib, lanes, bytes] : stretches) {
      run.timeline << "stretch: Argon2 type " << type << ", " << passes << " passes, " << memory_kib
                   << " KiB, " << lanes << " lanes, " << bytes << " bytes\n";
    }
    const std::string out = run.servers->Stdout();
    if (!arrived || !first) {
      const std::string why = "no first application frame; connect: " + Tail(run.connect->Stderr());
      state.SkipWithError(why.c_str());
      return;
    }
    const double connect_ms = Ms(*first - start).count();
    const std::string_view window =
        std::string_view(out).substr(before, out.find(kFirstFrame, before) - before);
    Parts parts;
    parts.registry_exchanges = Occurrences(window, kRegistryCounted);
    parts.relay_connections = Occurrences(window, kRelayCounted);
    parts.stretches = stretches;
    const std::string audience = ReadText(run.dir.path() + "/deployment/registry-audience.txt");
    if (std::optional<std::string> failed =
            TimeParts(parts, kRegistryPort, kRelayPort,
                      audience.substr(0, audience.find_last_not_of("\n") + 1))) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.SetIterationTime(connect_ms / 1000);
    state.counters["connect_ms"] = connect_ms;
    state.counters["parts_ms"] = parts.Sum();
    state.counters["ratio"] = parts.Sum() / connect_ms;
    state.counters["registry_exchanges"] = parts.registry_exchanges;
    state.counters["registry_exchange_ms"] = parts.registry_ms;
    state.counters["relay_connections"] = parts.relay_connections;
    state.counters["relay_round_trip_ms"] = parts.relay_ms;
    state.counters["argon2id_stretches"] = parts.stretches.size();
    state.counters["argon2id_ms"] = parts.argon2_ms;
  }
}

}  // namespace

BENCHMARK(BM_ConnectToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
