// Validates arbitrary arguments and completed responses against the registry: the first byte
// picks the operation, the rest is the payload. Every refusal must be the entry point's own text,
// and nothing may crash or run long.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/agentapi/registry.h"

namespace {

const agentapi::Registry& Loaded() {
  static const agentapi::Registry registry = [] {
    auto loaded = agentapi::Load();
    if (!loaded) std::abort();
    return std::move(*loaded);
  }();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const agentapi::Registry& registry = Loaded();
  const agentapi::Operation& op = registry.operations[data[0] % registry.operations.size()];
  const base::Status status = registry.ValidateArguments(op.name, payload);
  if (!status && status.error().Message() != "agent operation arguments rejected") std::abort();
  if (!op.response_schema.empty()) {
    const base::Status response = registry.ValidateCompletedResponse(op.name, payload);
    if (!response && response.error().Message() != "agent operation response rejected") {
      std::abort();
    }
  }
  return 0;
}
