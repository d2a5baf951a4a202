// Reads arbitrary bytes as an endpoint's response. Whatever the endpoint sends, the result is a
// completed result with evidence or a failed one with an error, and it writes as one JSON value.

#include <cstdlib>
#include <memory>
#include <string_view>

#include "companion-e2ee/linkapi/service_fixture.h"

namespace {

linkapi::Service& Loaded() {
  static linkapi::ServiceFixture* fixture = new linkapi::ServiceFixture();
  static std::shared_ptr<linkapi::Service> service = [] {
    std::shared_ptr<linkapi::Service> made = fixture->Make("hybrid");
    if (!made) std::abort();
    return made;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  const linkapi::Result result = Loaded().decodeNative("agent-1", response);
  const bool completed = result.state == "completed" && result.evidence && !result.error;
  const bool failed = result.state == "failed" && result.error && !result.evidence;
  if (!completed && !failed) std::abort();
  if (!linkapi::ValidJSON(linkapi::WriteResult(result))) std::abort();
  return 0;
}
