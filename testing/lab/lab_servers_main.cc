// tw-lab-servers DIR: the servers of the local lab over the lab deployment that tw-lab-deployment
// wrote into DIR. It writes what the servers need beyond those files into DIR/servers (the
// Registry's bootstrap files, the relay's test authority and product acknowledgement), starts
// PostgreSQL 15 with the Registry schema, seeded with the deployment, tw-registry-service on it,
// tw-relay-serve with the test authority and tw-test-companion, and prints the Computer ID and the
// Companion's password file once the Companion waits; then the test Mobile of testing/linkendpoint
// under a Computer ID of its own (lab_mobile.h), and its Computer ID and password file once it
// waits at the relay. Each child's lines are passed on under its
// name. The end of standard input, SIGINT or SIGTERM stops them in reverse order; the status is
// 0 only when every one stopped cleanly, and 1 when a step failed or a server ended by itself.
// With -count-connections the Registry serves behind a front of its own as the relay does, and
// both fronts say "counted registry exchange" or "counted relay connection" as each connection
// begins, so that a benchmark can tell what one `connect` asked of them.
// On the lab's fixed ports it holds the machine's lock of them from before the first server
// starts until the last has stopped, and the Registry keeps it while it runs; when another
// program holds the lock it says so, waits for it within a bound and then fails, naming the ports.
// PostgreSQL and the Registry start at a raised priority where that is permitted: the Registry
// refuses a request that it could not start within its run window, and the programs under test
// beside it on a loaded machine would otherwise take the processor it needs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/option_set.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "testing/companion/program/lab_release.h"
#include "testing/lab/lab_children.h"
#include "testing/lab/lab_mobile.h"
#include "testing/lab/lab_ports.h"
#include "testing/postgres/postgres_server.h"
#include "testing/postgres/registry_seed.h"
#include "testing/relayserve/relay_front.h"
#include "testing/relayv2/test_authority.h"
#include "testing/trust/lab_deployment.h"

extern char** environ;

namespace {

using labservers::Child;
using labservers::Say;
using std::chrono::seconds;

// How long one start may take: the sanitized test build starts slowly on a loaded machine.
constexpr seconds kStepBound{120};
constexpr seconds kStopBound{30};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lab deployment DIR holds, made again from the day and the Registry port its manifest
// names and the relay port given, and checked file by file against DIR.
base::Result<trust::LabDeployment> DeploymentIn(const std::string& dir, uint16_t relay_port) {
  const std::optional<cspconnectioninfo::ServiceRoutingManifestBody> manifest =
      trust::DecodeLabManifest(ReadText(dir + "/" + trust::kLabManifestFile));
  if (!manifest) return base::Fail("the directory holds no lab deployment manifest");
  const uint16_t registry_port = manifest->RegistryEndpoints[0].Port;
  trust::LabDeployment lab =
      trust::MakeLabDeployment(manifest->IssuedAtMS, registry_port, relay_port);
  for (const trust::LabFile& file : lab.Files()) {
    const std::string text = ReadText(dir + "/" + file.name);
    const base::ByteSpan held = base::AsBytes(text);
    if (!std::equal(held.begin(), held.end(), file.contents.begin(), file.contents.end())) {
      return base::Fail("the directory's " + file.name + " is not the lab deployment's");
    }
  }
  return lab;
}

struct Servers {
  std::string dir;  // DIR/servers
  std::unique_ptr<postgresserver::PostgresServer> postgres;
  std::vector<std::unique_ptr<Child>> children;  // in start order
  // Between the relay and the Companion in the order of starts.
  std::unique_ptr<relayserve::RelayFront> front;
  // In front of the Registry when connections are counted.
  std::unique_ptr<relayserve::RelayFront> registry_front;
  bool count_connections = false;
  // Started last, waiting at the relay.
  std::unique_ptr<labservers::LabMobile> mobile;

  // Every server, the last started first; true when each ended cleanly.
  bool StopAll() {
    bool clean = true;
    if (mobile) {
      mobile.reset();
      Say("tw-test-mobile stopped");
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if ((*it)->name() == "tw-relay-serve" && front) {
        front.reset();
        Say("relay front stopped");
      }
      if ((*it)->name() == "tw-registry-service" && registry_front) {
        registry_front.reset();
        Say("Registry front stopped");
      }
      clean &= (*it)->Stop(kStopBound);
    }
    children.clear();
    if (postgres) {
      base::Status stopped = postgres->Stop();
      Say(stopped ? "PostgreSQL stopped" : "PostgreSQL stop failed: " + stopped.error().Message());
      clean &= bool(stopped);
      postgres.reset();
    }
    return clean;
  }
};

base::Status WriteFile(const std::string& path, base::ByteSpan contents) {
  auto written = ownerfile::WriteExclusive(path, contents);
  if (!written) return base::Fail(written.error());
  return base::Ok();
}

// The files the servers need beyond the deployment's.
base::Status WriteServerFiles(const std::string& dir, const trust::Deployment& d) {
  TW_RETURN_IF_ERROR(WriteFile(dir + "/bootstrap-profile", d.profile_bytes));
  TW_RETURN_IF_ERROR(WriteFile(dir + "/bootstrap-manifest", d.manifest_bytes));
  TW_RETURN_IF_ERROR(WriteFile(dir + "/bootstrap-update", d.update_bytes));
  relayv2::AuthorityOptions authority;
  authority.audience = d.bundle.Audience;
  authority.registry_key_id = base::ToBytes(d.bundle.PreferredKeyID);
  const trust::TestKey registry = trust::KeyFor(trust::kLabSeed, trust::kRegistryKey);
  authority.registry_seed.assign(registry.secret.data(), registry.secret.data() + 32);
  TW_RETURN_IF_ERROR(
      WriteFile(dir + "/relay-authority", base::AsBytes(relayv2::AuthorityFileText(authority))));
  return WriteFile(dir + "/relay-acknowledgement",
                   base::AsBytes(labcompanion::LabRelayAcknowledgement()));
}

// Tells of each connection to a front when connections are counted.
std::function<void()> Counter(const Servers& s, std::string what) {
  if (!s.count_connections) return {};
  return [line = "counted " + std::move(what)] { Say(line); };
}

// When connections are counted, once tw-registry-service listens on a port of its choosing: the
// front on the deployment's Registry address that forwards each connection to it, counted.
base::Status FrontTheRegistry(Servers& s, const std::string& registry_address) {
  if (!s.count_connections) return base::Ok();
  const std::string prefix = "listening on ";
  const std::string line = s.children.back()->LineBeginning(prefix);
  if (line.size() <= prefix.size()) return base::Fail("tw-registry-service named no address");
  const std::string serves = line.substr(prefix.size());
  TW_ASSIGN_OR_RETURN(
      s.registry_front,
      relayserve::RelayFront::Start(registry_address, serves, "", Counter(s, "registry exchange")));
  Say("the Registry " + registry_address + " in front of tw-registry-service on " + serves +
      ", its connections counted");
  return base::Ok();
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The machine's lock of whichever of the lab's fixed ports the servers listen on; none for ports
// of their own. Waits for another holder unless `ctx` ends first.
base::Result<std::unique_ptr<labports::PortsLock>> TakeLabPorts(const trust::Deployment& d,
                                                                uint16_t relay_port,
                                                                const base::Context& ctx) {
  std::vector<uint16_t> ports;
  for (const uint16_t port : {static_cast<uint16_t>(d.registry_endpoint.Port), relay_port}) {
    if (labports::IsLabPort(port)) ports.push_back(port);
  }
  if (ports.empty()) return nullptr;
  return labports::PortsLock::Take(
      ports, [](std::string_view waiting) { Say(waiting); }, ctx);
}

base::Status StartAll(Servers& s, const std::string& deployment_dir,
                      const trust::LabDeployment& lab, uint16_t relay_port,
                      const std::string& companion_login, labservers::StopEvent& stop,
                      const labports::PortsLock* ports) {
  const trust::Deployment& d = lab.deployment;
  TW_RETURN_IF_ERROR(WriteServerFiles(s.dir, d));

  std::optional<labports::ServerPriority> raised(std::in_place);
  if (!raised->Raised()) {
    Say("PostgreSQL and the Registry start at the usual priority: " +
        raised->Raised().error().Message());
  }
  auto postgres = postgresserver::PostgresServer::Start();
  if (!postgres) return base::Fail("PostgreSQL 15 did not start: " + postgres.error().Message());
  s.postgres = std::move(*postgres);
  TW_RETURN_IF_ERROR(postgresseed::SeedDeployment(s.postgres->conninfo(), d));
  Say("PostgreSQL 15 serves the Registry schema in " + s.postgres->directory() +
      ", seeded with the lab deployment");

  const std::string registry_address = "127.0.0.1:" + std::to_string(d.registry_endpoint.Port);
  const std::string registry_listen = s.count_connections ? "127.0.0.1:0" : registry_address;
  TW_ASSIGN_OR_RETURN(
      std::unique_ptr<Child> registry,
      Child::Start(
          "tw-registry-service",
          {TW_REGISTRY_SERVICE_EXECUTABLE, "-listen", registry_listen, "-audience",
           d.bundle.Audience, "-signing-key", deployment_dir + "/" + trust::kLabRegistryKeyFile,
           "-postgres", s.postgres->conninfo(), "-bootstrap-profile", s.dir + "/bootstrap-profile",
           "-bootstrap-manifest", s.dir + "/bootstrap-manifest", "-bootstrap-update",
           s.dir + "/bootstrap-update", "-bootstrap-endpoint-id",
           base::HexEncode(d.registry_endpoint.EndpointID)},
          Environment(), Child::Stopping::kTerminate, stop,
          ports != nullptr ? std::vector<std::pair<int, int>>{{ports->fd(), 3}}
                           : std::vector<std::pair<int, int>>{}));
  raised.reset();
  s.children.push_back(std::move(registry));
  TW_RETURN_IF_ERROR(s.children.back()->WaitForLine(
      "listening on " + (s.count_connections ? "127.0.0.1:" : registry_address), kStepBound));
  TW_RETURN_IF_ERROR(FrontTheRegistry(s, registry_address));

  const std::string relay_address = "127.0.0.1:" + std::to_string(relay_port);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Child> relay,
                      Child::Start("tw-relay-serve",
                                   {TW_RELAY_SERVE_EXECUTABLE, "-listen", "127.0.0.1:0",
                                    "-test-authority", s.dir + "/relay-authority",
                                    "-product-acknowledgement", s.dir + "/relay-acknowledgement"},
                                   Environment(), Child::Stopping::kCloseInput, stop));
  s.children.push_back(std::move(relay));
  TW_RETURN_IF_ERROR(s.children.back()->WaitForLine("127.0.0.1:", kStepBound));
  const std::string relay_serves = s.children.back()->LineBeginning("127.0.0.1:");
  TW_ASSIGN_OR_RETURN(s.front,
                      relayserve::RelayFront::Start(
                          relay_address, relay_serves,
                          base::Base64UrlEncode(labcompanion::LabReleaseEnvelope("tw-relay")),
                          Counter(s, "relay connection")));
  Say("the relay " + relay_address + " in front of tw-relay-serve on " + relay_serves +
      ", its release added to relay v1 answers");

  const std::string password_file = s.dir + "/companion-password";
  std::vector<std::string> companion_args{TW_TEST_COMPANION_EXECUTABLE,
                                          "-now-ms",
                                          std::to_string(d.now_ms),
                                          "-registry-port",
                                          std::to_string(d.registry_endpoint.Port),
                                          "-relay-port",
                                          std::to_string(relay_port),
                                          "-work",
                                          s.dir + "/companion",
                                          "-password-file",
                                          password_file};
  if (!companion_login.empty()) {
    companion_args.insert(companion_args.end(), {"-login-listen", companion_login});
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Child> companion,
                      Child::Start("tw-test-companion", std::move(companion_args), Environment(),
                                   Child::Stopping::kCloseInput, stop));
  s.children.push_back(std::move(companion));
  TW_RETURN_IF_ERROR(
      s.children.back()->WaitForLine("tw-test-companion: waiting at the relay", kStepBound));
  const std::string id = d.companion.PublicID.Wire();
  Say("Computer ID " + id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
  Say("password file " + password_file);

  TW_ASSIGN_OR_RETURN(s.mobile, labservers::LabMobile::Start(d, deployment_dir, s.dir, relay_port));
  const std::string_view mobile_id = labservers::kMobileComputerID;
  Say("Mobile Computer ID " + std::string(mobile_id.substr(0, 3)) + " " +
      std::string(mobile_id.substr(3, 3)) + " " + std::string(mobile_id.substr(6)));
  Say("Mobile password file " + s.mobile->PasswordFile());
  return base::Ok();
}

base::Status Run(std::span<const std::string> args) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet flags("tw-lab-servers", err);
  uint64_t relay_port = 7442;
  std::string companion_login;
  flags.Uint("relay-port", &relay_port, 7442, "the relay's loopback port the deployment names");
  flags.String(
      "companion-login-listen", &companion_login, "",
      "the loopback address of the Companion's login side on plain streams; none when empty");
  bool count_connections = false;
  flags.Bool("count-connections", &count_connections, false,
             "say a line as each connection to the Registry or the relay begins");
  TW_RETURN_IF_ERROR(flags.Parse(args));
  if (flags.Args().size() != 1 || relay_port == 0 || relay_port > 65535) {
    return base::Fail(
        "usage: tw-lab-servers [-relay-port PORT] [-companion-login-listen ADDRESS] "
        "[-count-connections] DIR");
  }
  const std::string dir = flags.Args()[0];
  // Before any thread starts, so that every thread leaves the stop signals to the waiter.
  base::StopSignals signals({SIGINT, SIGTERM});
  TW_ASSIGN_OR_RETURN(trust::LabDeployment lab,
                      DeploymentIn(dir, static_cast<uint16_t>(relay_port)));
  Servers servers;
  servers.dir = dir + "/servers";
  servers.count_connections = count_connections;
  if (auto made = ownerfile::EnsureDirectory(servers.dir); !made) return base::Fail(made.error());

  labservers::StopEvent stop;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // What ends the lab also ends a wait for its ports.
  auto [ports_ctx, stop_waiting] = base::Context::WithCancel(base::Context::Background());
  std::thread input([&stop, ctx = ctx, stop_waiting = stop_waiting] {
    base::FdReader in(STDIN_FILENO, ctx);
    uint8_t buffer[256];
    while (!in.Read(base::MutableByteSpan(buffer, sizeof buffer)).err) {
    }
    if (!ctx.Done()) stop.Set("standard input ended");
    stop_waiting();
  });
  std::thread signal([&stop, &signals, ctx = ctx, stop_waiting = stop_waiting] {
    if (std::optional<int> got = signals.Wait(ctx)) {
      stop.Set(*got == SIGINT ? "SIGINT" : "SIGTERM");
      stop_waiting();
    }
  });
  auto ports = TakeLabPorts(lab.deployment, static_cast<uint16_t>(relay_port), ports_ctx);
  base::Status started = ports ? StartAll(servers, dir, lab, static_cast<uint16_t>(relay_port),
                                          companion_login, stop, ports->get())
                               : base::Status(base::Fail(ports.error()));
  std::string why;
  if (started) {
    Say("ready; the end of standard input, SIGINT or SIGTERM stops the servers");
    why = stop.Wait();
    Say("stopping: " + why);
  } else {
    Say("start failed: " + started.error().Message());
  }
  const bool clean = servers.StopAll();
  cancel();
  input.join();
  signal.join();
  if (!started) return started;
  if (!stop.Expected()) return base::Fail(why);
  if (!clean) return base::Fail("a server did not stop cleanly");
  Say("all servers stopped");
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Status ran = Run(args); !ran) {
    std::fprintf(stderr, "tw-lab-servers: %s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}
