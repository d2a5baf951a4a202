// tw-lab-deployment: writes the lab deployment, the one trust deployment that every lab program
// shares, into a new owner-private directory: the six texts a "test" build of the link program
// embeds, the Registry's signing key, audience and realm for tw-registry-service, and the
// Companion's key and connection information under the same roots.
//
// The deployment is fixed by its seed, channel and loopback ports; only its validity moves: it
// holds from the start of the UTC day it is made on for the longest signed-update lifetime, so a
// build on a later day renews it and a build on the same day reproduces it byte for byte.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/option_set.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/trust/lab_deployment.h"

namespace {

base::Status Write(const std::string& dir, const std::string& name, base::ByteSpan contents) {
  auto written = ownerfile::WriteExclusive(dir + "/" + name, contents);
  if (!written) return base::Fail(written.error());
  return base::Ok();
}

base::Status Run(std::span<const std::string> args, base::Writer& out) {
  std::string dir;
  uint64_t now_ms = 0;
  uint64_t registry_port = 7441;
  uint64_t relay_port = 7442;
  base::OptionSet flags("tw-lab-deployment", out);
  flags.String("out", &dir, "", "the directory to create and fill");
  flags.Uint("now-ms", &now_ms, 0,
             "Unix milliseconds the deployment is valid from (default: the start of today, UTC)");
  flags.Uint("registry-port", &registry_port, 7441,
             "the Registry's loopback port, for a test run that must not share the lab's");
  flags.Uint("relay-port", &relay_port, 7442,
             "the relay's loopback port, for a test run that must not share the lab's");
  TW_RETURN_IF_ERROR(flags.Parse(args));
  const auto port_ok = [](uint64_t port) { return port != 0 && port <= 65535; };
  if (dir.empty() || !flags.Args().empty() || !port_ok(registry_port) || !port_ok(relay_port)) {
    return base::Fail(
        "usage: tw-lab-deployment -out DIR [-now-ms MS] [-registry-port PORT] [-relay-port PORT]");
  }
  if (!flags.WasSet("now-ms")) {
    now_ms = trust::LabDayStartMS(continuous::UnixMSOrZero(continuous::SystemWallClock().Now()));
  }
  const trust::LabDeployment lab =
      trust::MakeLabDeployment(now_ms, static_cast<uint16_t>(registry_port),
                               static_cast<uint16_t>(relay_port));
  auto created = ownerfile::EnsureDirectory(dir);
  if (!created) return base::Fail(created.error());
  for (const auto& file : lab.Files()) {
    TW_RETURN_IF_ERROR(Write(dir, file.name, file.contents));
  }
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FdWriter out(STDOUT_FILENO);
  if (auto ran = Run(args, out); !ran) {
    std::fprintf(stderr, "tw-lab-deployment: %s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}
