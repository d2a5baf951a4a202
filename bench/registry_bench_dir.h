#ifndef BENCH_REGISTRY_BENCH_DIR_H_
#define BENCH_REGISTRY_BENCH_DIR_H_

// The throwaway directory of one Registry program a benchmark starts on loopback: a fresh signing
// key in it and the options that use it, removed again on every way out of the run.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

namespace twbench {

class RegistryBenchDir {
 public:
  explicit RegistryBenchDir(std::string_view audience) {
    char name[] = "/tmp/tw-registry-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      std::fprintf(stderr, "registry bench: no temporary directory\n");
      std::exit(1);
    }
    path_ = name;
    options.listen = "127.0.0.1:0";
    options.audience = std::string(audience);
    options.signing_key = path_ + "/signing.key";
    (void)ownerfile::WriteExclusive(options.signing_key,
                                    twregistryservice::testing::RandomBytes(32));
  }
  ~RegistryBenchDir() { std::filesystem::remove_all(path_); }
  RegistryBenchDir(const RegistryBenchDir&) = delete;
  RegistryBenchDir& operator=(const RegistryBenchDir&) = delete;

  const std::string& path() const { return path_; }

  // The run's own settings go here before the program starts.
  twregistryservice::Options options;

 private:
  std::string path_;
};

}  // namespace twbench

#endif  // BENCH_REGISTRY_BENCH_DIR_H_
