#ifndef COMPANION_E2EE_LANLINK_DESCRIPTOR_H_
#define COMPANION_E2EE_LANLINK_DESCRIPTOR_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace lanlink {

inline const base::Error& ErrDescriptorIdentity =
    base::Sentinel("LAN descriptor identity or route rejected");
inline const base::Error& ErrDescriptorRelayAddress =
    base::Sentinel("LAN descriptor relay address rejected");
inline const base::Error& ErrDescriptorRelayPort =
    base::Sentinel("LAN descriptor relay port rejected");
// Callers tell an answer that came too late from one that was never right.
inline const base::Error& ErrDescriptorExpired = base::Sentinel("LAN discovery descriptor expired");
inline const base::Error& ErrDescriptorLifetime =
    base::Sentinel("LAN descriptor lifetime rejected");

// What LAN discovery hands out: where an endpoint's link session meets (a relay address and a
// route handle), for at most ten minutes. A format of its own, apart from the link descriptor;
// lan-advertise reads it from an owner-only file and lan-discover writes the one it finds.
struct Descriptor {
  int64_t version = 0;
  std::string endpoint_type;
  std::string endpoint_id;
  std::string session_id;
  std::string route_handle;
  std::string relay_address;
  std::string endpoint_pin;
  int64_t expires_at_ms = 0;

  // The rules of every member, the first failure winning; the expiry must lie after `now` and
  // at most ten minutes after it.
  base::Status Validate(continuous::WallTime now) const;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Descriptor::version),
      jsonrecord::Member("endpoint_type", &Descriptor::endpoint_type),
      jsonrecord::Member("endpoint_id", &Descriptor::endpoint_id),
      jsonrecord::Member("session_id", &Descriptor::session_id),
      jsonrecord::Member("route_handle", &Descriptor::route_handle),
      jsonrecord::Member("relay_address", &Descriptor::relay_address),
      jsonrecord::Member("endpoint_pin", &Descriptor::endpoint_pin, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expires_at_ms", &Descriptor::expires_at_ms),
  };
};

}  // namespace lanlink

#endif  // COMPANION_E2EE_LANLINK_DESCRIPTOR_H_
