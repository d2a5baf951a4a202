#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCTS_TEST_TEXT_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCTS_TEST_TEXT_H_

// What the product connection tests compare: a result as "ok" or its error text, and a file's
// bytes; and the one tw-registry-service on the lab's fixed Registry port that the program's
// online package loads reach.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "companion-e2ee/csplinkruntime/lab_port_registry.h"

namespace twlinkproducts::testing {

// Started at the first call and kept until the program ends; the reason when it did not start.
inline const base::Result<csplinkruntime::testing::LabPortRegistry*>& LabRegistryOnce() {
  static const base::Result<csplinkruntime::testing::LabPortRegistry*> registry = [] {
    auto started = csplinkruntime::testing::LabPortRegistry::Start();
    if (started) std::atexit([] { delete *LabRegistryOnce(); });
    return started;
  }();
  return registry;
}

std::string Said(const auto& r) { return r ? std::string("ok") : r.error().Message(); }

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace twlinkproducts::testing

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCTS_TEST_TEXT_H_
