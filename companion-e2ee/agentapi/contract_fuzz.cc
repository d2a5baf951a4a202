// Validates arbitrary payloads against the contract document: the first byte picks the
// definition, the rest is the payload. Every refusal must be the entry point's own text, and
// nothing may crash or run long.

#include <cstdlib>
#include <iterator>
#include <string_view>

#include "companion-e2ee/agentapi/schema_validator.h"

namespace {

constexpr std::string_view kNames[] = {
    "discovery",
    "catalog_document",
    "endpoint_catalog_snapshot_completed",
    "endpoint_events_poll_completed",
    "endpoint_catalog_confirm_completed",
    "endpoint_confirmation_ack_completed",
    "response",
    "link_call",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const base::Status status = agentapi::ValidateContract(name, payload);
  if (!status && status.error().Message() != "agent contract payload rejected") std::abort();
  return 0;
}
