#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_

// tw-registry-service on the lab deployment's fixed Registry port 127.0.0.1:7441 with the
// deployment of the day, which is the one the build embeds: what the online package check of the
// link program reaches. A program that starts it holds the CTest resource `lab_ports` and defines
// TW_LAB_DEPLOYMENT_EXECUTABLE and TW_REGISTRY_SERVICE_EXECUTABLE.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "testing/nativestream/child_process.h"
#include "testing/trust/lab_deployment.h"

extern char** environ;

namespace csplinkruntime::testing {

struct LabPortRegistry {
  nativestream::TempDir dir;
  std::unique_ptr<nativestream::ChildProcess> process;

  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Null when the deployment or the service does not come up.
  static LabPortRegistry* Start() {
    auto lab = std::make_unique<LabPortRegistry>();
    const std::string out = lab->dir.path() + "/lab";
    if (std::system((std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + out).c_str()) != 0) {
      return nullptr;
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
                  lab->dir.path() + "/state.cbor",
                  "-accept-realm",
                  Text(out + "/" + trust::kLabRealmFile)};
    for (char** e = environ; *e != nullptr; ++e) child.env.emplace_back(*e);
    auto started = nativestream::ChildProcess::Start(child);
    if (!started) return nullptr;
    lab->process = std::move(*started);
    if (!lab->process->WaitForStdout(
            [](const std::string& s) { return s.find('\n') != std::string::npos; },
            std::chrono::seconds(60)) ||
        lab->process->Stdout().rfind("listening on 127.0.0.1:7441", 0) != 0) {
      return nullptr;
    }
    return lab.release();
  }
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LAB_PORT_REGISTRY_H_
