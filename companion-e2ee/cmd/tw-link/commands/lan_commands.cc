#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/jsonrecord/record.h"
#include "base/option_set.h"
#include "base/stop_signals.h"
#include "companion-e2ee/cmd/tw-link/commands/command_output.h"
#include "companion-e2ee/cmd/tw-link/commands/link_commands.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/lanlink/discovery.h"
#include "companion-e2ee/lanlink/rendezvous.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeyFileBound = 1024;
constexpr size_t kLANDescriptorBound = 65536;
constexpr std::chrono::nanoseconds kDiscoverTimeoutBound = 30s;
constexpr std::chrono::nanoseconds kRendezvousDrain = 3s;

struct Discovered {
  std::string state = "discovered";
  std::string endpoint_type;
  std::string endpoint_id;
  std::string descriptor_file;
  bool secrets_printed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &Discovered::state),
      jsonrecord::Member("endpoint_type", &Discovered::endpoint_type),
      jsonrecord::Member("endpoint_id", &Discovered::endpoint_id),
      jsonrecord::Member("descriptor_file", &Discovered::descriptor_file),
      jsonrecord::Member("secrets_printed", &Discovered::secrets_printed)};
};

struct Advertising {
  std::string state = "advertising";
  std::string address;
  std::string endpoint_type;
  std::string endpoint_id;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &Advertising::state),
      jsonrecord::Member("address", &Advertising::address),
      jsonrecord::Member("endpoint_type", &Advertising::endpoint_type),
      jsonrecord::Member("endpoint_id", &Advertising::endpoint_id)};
};

struct RendezvousReady {
  std::string state = "ready";
  std::string address;
  std::string authentication = "OPAQUE_or_pinned_descriptor_required";
  bool firewall_changed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &RendezvousReady::state),
      jsonrecord::Member("address", &RendezvousReady::address),
      jsonrecord::Member("authentication", &RendezvousReady::authentication),
      jsonrecord::Member("firewall_changed", &RendezvousReady::firewall_changed)};
};

}  // namespace

base::Result<lanlink::Descriptor> decodeLANDescriptor(std::string_view text) {
  lanlink::Descriptor descriptor;
  if (!jsonrecord::ReadStrict(text, descriptor)) return base::Fail(ErrLANDescriptorJSON);
  return descriptor;
}

base::Status lanDiscover(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("lan-discover", err);
  std::string target, auth_file, output;
  std::chrono::nanoseconds timeout{};
  options.String("target", &target, "", "UDP discovery host:port");
  options.String("auth-file", &auth_file, "", "owner-only discovery key");
  options.String("output", &output, "", "new owner-only descriptor file");
  options.Duration("timeout", &timeout, 10s, "bounded discovery timeout");
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (target.empty() || auth_file.empty() || output.empty() || timeout <= 0ns ||
      timeout > kDiscoverTimeoutBound) {
    return base::Fail("target, auth-file, output and bounded timeout required");
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes key, readPrivate(auth_file, kKeyFileBound));
  auto [ctx, cancel] =
      continuous::WithTimeout(*continuous::SystemClock(), base::Context::Background(), timeout);
  auto found = lanlink::Discover(ctx, target, key, 0, 0ns, nullptr);
  cancel();
  if (!found) return base::Fail(found.error());
  TW_RETURN_IF_ERROR(writePrivateJSON(output, *found));
  return printRecord(out, Discovered{.endpoint_type = found->endpoint_type,
                                     .endpoint_id = found->endpoint_id,
                                     .descriptor_file = output});
}

base::Status lanAdvertise(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("lan-advertise", err);
  std::string listen, auth_file, descriptor_file;
  bool allow_lan = false;
  options.String("listen", &listen, std::string(lanlink::kDefaultBindAddress),
                 "UDP discovery bind");
  options.Bool("allow-lan", &allow_lan, false, "explicitly permit a LAN/wildcard bind");
  options.String("auth-file", &auth_file, "", "owner-only discovery key");
  options.String("descriptor-file", &descriptor_file, "", "owner-only LAN descriptor file");
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (auth_file.empty() || descriptor_file.empty()) {
    return base::Fail("auth and descriptor files required");
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes key, readPrivate(auth_file, kKeyFileBound));
  TW_ASSIGN_OR_RETURN(base::SecureBytes descriptor_bytes,
                      readPrivate(descriptor_file, kLANDescriptorBound));
  TW_ASSIGN_OR_RETURN(lanlink::Descriptor descriptor,
                      decodeLANDescriptor(base::AsText(descriptor_bytes)));
  // Blocked before the responder's task starts, so that only the wait below takes the signals.
  base::StopSignals stop({SIGINT, SIGTERM});
  TW_ASSIGN_OR_RETURN(auto server, lanlink::StartDiscovery({.BindAddress = listen,
                                                            .AllowLANBind = allow_lan,
                                                            .AuthenticationKey = std::move(key),
                                                            .Descriptor = descriptor}));
  (void)printRecord(out, Advertising{.address = server->Addr(),
                                     .endpoint_type = descriptor.endpoint_type,
                                     .endpoint_id = descriptor.endpoint_id});
  // The responder's own failure ends the wait for a signal, and a signal the wait for a failure.
  auto [waiting, stop_waiting] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Error> failure;
  base::JobRunner runner(base::Context::Background());
  TW_RETURN_IF_ERROR(runner.Start([&](const base::Context& job) {
    failure = server->WaitError(job);
    stop_waiting();
  }));
  (void)stop.Wait(waiting);
  (void)runner.Stop(base::JobRunner::kStopBound);
  (void)server->Close();
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

base::Status lanRendezvous(std::span<const std::string> args, base::Writer& out) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("lan-rendezvous", err);
  std::string listen;
  bool allow_lan = false;
  options.String("listen", &listen, std::string(lanlink::kDefaultRendezvousAddress),
                 "temporary rendezvous bind");
  options.Bool("allow-lan", &allow_lan, false, "explicitly permit a LAN/wildcard bind");
  TW_RETURN_IF_ERROR(options.Parse(args));
  base::StopSignals stop({SIGINT, SIGTERM});
  TW_ASSIGN_OR_RETURN(auto rendezvous, lanlink::StartRendezvous(listen, allow_lan, {}));
  (void)printRecord(out, RendezvousReady{.address = rendezvous->Addr()});
  (void)stop.Wait();
  auto [ctx, cancel] = continuous::WithTimeout(*continuous::SystemClock(),
                                               base::Context::Background(), kRendezvousDrain);
  base::Status drained = rendezvous->Drain(ctx);
  cancel();
  (void)rendezvous->Close();
  return drained;
}

}  // namespace twlink
