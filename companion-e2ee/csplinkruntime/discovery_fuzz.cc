// Feeds arbitrary discovery payloads, as a Companion's answer over an adopted route would carry
// them, to the projection and to the full check against a fixed adoption target. Whatever the
// check accepts must name exactly that target's endpoint, grant and session.

#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

const csppostjoin::ApplicationAdoptionTarget& Target() {
  static const csppostjoin::ApplicationAdoptionTarget* target = [] {
    auto* t = new csppostjoin::ApplicationAdoptionTarget();
    t->SupervisorChannelID = cspwire::ByteString(base::Bytes(32, 0x5C));
    t->ApplicationEndpointID = "companion-1";
    t->GrantVersion = 1;
    return t;
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan payload(data, size);
  (void)csplinkruntime::decodeProductDiscovery(payload);
  for (std::string_view role : {"companion", "hybrid"}) {
    if (!csplinkruntime::verifyProductDiscovery(payload, role, Target())) continue;
    auto projection = csplinkruntime::decodeProductDiscovery(payload);
    Check(projection.has_value());
    Check(projection->endpoint.type == role);
    Check(projection->endpoint.id == Target().ApplicationEndpointID);
    Check(projection->session.grant_version == Target().GrantVersion);
    Check(projection->session.id ==
          "link-" + base::Base64UrlEncode(Target().SupervisorChannelID.span()));
  }
  return 0;
}
