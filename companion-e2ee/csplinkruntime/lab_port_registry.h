#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_

// tw-registry-service on the lab deployment's fixed Registry port 127.0.0.1:7441 with the
// deployment of the day the build embeds (a build before midnight UTC tested after it holds
// yesterday's, which today's would not verify): what the online package check of the
// link program reaches. A program that starts it holds the CTest resource `lab_ports` and defines
// TW_LAB_DEPLOYMENT_EXECUTABLE and TW_REGISTRY_SERVICE_EXECUTABLE; the service holds the
// machine's lock of the lab's ports, so that it waits for a lab or a test run beside it.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "companion-e2ee/csplinkruntime/embedded_texts.h"
#include "testing/lab/lab_ports.h"
#include "testing/nativestream/child_process.h"
#include "testing/trust/lab_deployment.h"

extern char** environ;

namespace csplinkruntime::testing {

struct LabPortRegistry {
  // Let go of last, once the service has stopped.
  std::unique_ptr<labports::PortsLock> ports;
  nativestream::TempDir dir;
  nativestream::TempDir state{nativestream::TempDir::MemoryBase()};
  std::unique_ptr<nativestream::ChildProcess> process;

  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Fails with the reason when the lab's Registry port stays another program's, or the
  // deployment or the service does not come up.
  static base::Result<LabPortRegistry*> Start() {
    auto lab = std::make_unique<LabPortRegistry>();
    const uint16_t port[] = {labports::kRegistryPort};
    TW_ASSIGN_OR_RETURN(lab->ports, labports::PortsLock::Take(port));
    const std::string out = lab->dir.path() + "/lab";
    const auto embedded = trust::DecodeLabManifest(linkedEmbeddedTexts().manifest);
    if (!embedded) return base::Fail("the build embeds no lab deployment");
    const std::string make = std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + out +
                             " -now-ms " + std::to_string(embedded->IssuedAtMS);
    if (std::system(make.c_str()) != 0) {
      return base::Fail("tw-lab-deployment failed");
    }
    nativestream::ChildOptions child;
    child.argv = {TW_REGISTRY_SERVICE_EXECUTABLE,
                  "-listen",
                  "127.0.0.1:7441",
                  "-audience",
                  Text(out + "/" + trust::kLabAudienceFile),
                  "-signing-key",
                  out + "/" + trust::kLabRegistryKeyFile,
                  "-state",
                  lab->state.path() + "/state.cbor",
                  "-accept-realm",
                  Text(out + "/" + trust::kLabRealmFile)};
    for (char** e = environ; *e != nullptr; ++e) child.env.emplace_back(*e);
    // The service keeps the lock for as long as it listens, also if this program ends first.
    child.inherit = {{lab->ports->fd(), 3}};
    std::optional<labports::ServerPriority> raised(std::in_place);
    auto started = nativestream::ChildProcess::Start(child);
    raised.reset();
    if (!started) return base::Fail(started.error());
    lab->process = std::move(*started);
    if (!lab->process->WaitForStdout(
            [](const std::string& s) { return s.find('\n') != std::string::npos; },
            std::chrono::seconds(60)) ||
        lab->process->Stdout().rfind("listening on 127.0.0.1:7441", 0) != 0) {
      return base::Fail("tw-registry-service did not listen on 127.0.0.1:7441: " +
                        lab->process->Stdout() + lab->process->Stderr());
    }
    return lab.release();
  }
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_
