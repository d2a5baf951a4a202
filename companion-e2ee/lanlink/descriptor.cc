/*
 * Checks a descriptor against a given time, whether it is about to be handed out or has just been
 * received. Identity comes first, then the relay address, its port and the expiry.
 */
#include "companion-e2ee/lanlink/descriptor.h"

#include <algorithm>
#include <limits>

#include "base/host_port.h"

namespace lanlink {
namespace {

bool idText(std::string_view text, size_t min, size_t max, std::string_view extra) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [extra](char c) {
           // Spelled-out ASCII ranges keep the locale out and refuse UTF-8 bytes. Only session_id
           // passes ':' as an extra character.
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || extra.find(c) != std::string_view::npos;
         });
}

}  // namespace

base::Status Descriptor::Validate(continuous::WallTime now) const {
  if (version != 1 || (endpoint_type != "mobile" && endpoint_type != "companion") ||
      !idText(endpoint_id, 1, 128, "") || !idText(session_id, 1, 128, ":") ||
      !idText(route_handle, 43, 128, "") || endpoint_pin.size() > 256) {
    return base::Fail(ErrDescriptorIdentity);
  }
  auto split = base::SplitHostPortText(relay_address);
  if (!split || split->first.empty() || split->first.find("://") != std::string::npos) {
    return base::Fail(ErrDescriptorRelayAddress);
  }
  std::optional<uint16_t> port = base::ParsePort(split->second);
  if (!port || *port == 0) return base::Fail(ErrDescriptorRelayPort);
  constexpr int64_t kNsPerMs = 1000000;
  constexpr int64_t kTenMinutesNs = int64_t{600} * 1000 * kNsPerMs;
  const int64_t now_ns = now.time_since_epoch().count();
  // Compared in milliseconds first, since multiplying INT64_MIN by 1000000 would overflow. The -1
  // leaves the boundary to the exact test below: at 5.5 ms an expiry of 4 fails here, one of 5
  // fails there.
  if (expires_at_ms <= now_ns / kNsPerMs - 1) return base::Fail(ErrDescriptorExpired);
  if (expires_at_ms > (std::numeric_limits<int64_t>::max() - kTenMinutesNs) / kNsPerMs) {
    return base::Fail(ErrDescriptorLifetime);
  }
  const int64_t expires_ns = expires_at_ms * kNsPerMs;
  if (expires_ns <= now_ns) return base::Fail(ErrDescriptorExpired);
  if (expires_ns > now_ns + kTenMinutesNs) return base::Fail(ErrDescriptorLifetime);
  return base::Ok();
}

}  // namespace lanlink
