#ifndef COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REGISTRATION_H_
#define COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REGISTRATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kPostJoinRegistrationDomain =
    "TW post-Join Relay registration v1";
inline constexpr size_t kMaxPostJoinRegistrationSize = 20480;

inline const base::Error& ErrPostJoinRegistration =
    base::Sentinel("post-Join Relay registration rejected");

// What a post-join requester presents to the relay: its proof and the Registry's ticket, with
// the digests the relay compares against the ticket body. RetryReleaseSHA256 is 32 zero bytes
// for every pair but (controller, status2_normal_retry).
struct PostJoinRelayRegistration {
  std::string Domain;
  uint64_t Version = 0;
  std::string RequesterRole;
  std::string RouteRole;
  cspwire::ByteString Proof;
  cspwire::ByteString Ticket;
  cspwire::ByteString CapabilitySHA256;
  cspwire::ByteString RetryReleaseSHA256;

  using T = PostJoinRelayRegistration;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "RequesterRole", &T::RequesterRole),
      cspwire::Field(4, "RouteRole", &T::RouteRole),
      cspwire::Field(5, "Proof", &T::Proof),
      cspwire::Field(6, "Ticket", &T::Ticket),
      cspwire::Field(7, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(8, "RetryReleaseSHA256", &T::RetryReleaseSHA256),
  };
};

base::Status validatePostJoinRelayRegistration(const PostJoinRelayRegistration& registration);
base::Result<base::Bytes> EncodePostJoinRelayRegistration(
    const PostJoinRelayRegistration& registration);
// The decoded record owns its bytes; it shares no memory with `bytes`.
base::Result<PostJoinRelayRegistration> DecodePostJoinRelayRegistration(base::ByteSpan bytes);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REGISTRATION_H_
