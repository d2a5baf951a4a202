#ifndef COMPANION_E2EE_LANLINK_DATAGRAM_H_
#define COMPANION_E2EE_LANLINK_DATAGRAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/lanlink/descriptor.h"

// The two datagrams of LAN discovery and their authenticators; pure, so that both sides and the
// fuzzers use them without sockets.
namespace lanlink {

inline const base::Error& ErrAuthenticationRejected =
    base::Sentinel("LAN discovery authentication rejected");

// A querier's nonce: 18 random bytes as unpadded base64url.
inline constexpr size_t kNonceBytes = 18;

// The query datagram of `nonce`, valid until `expires_at_ms`, authenticated under `key`.
std::string EncodeQuery(base::ByteSpan key, std::string_view nonce, int64_t expires_at_ms);

// The response to one query at `now`: ErrAuthenticationRejected for a query that is malformed,
// outside its window or wrongly authenticated, the descriptor's own error when it no longer
// validates.
base::Result<std::string> Answer(base::ByteSpan key, std::string_view query,
                                 const Descriptor& descriptor, continuous::WallTime now);

// The descriptor of a response to the query of `nonce`, when the datagram is one (strictly
// decoded, the right version, kind and nonce, and authenticated); not yet validated.
std::optional<Descriptor> AcceptResponse(base::ByteSpan key, std::string_view datagram,
                                         std::string_view nonce);

}  // namespace lanlink

#endif  // COMPANION_E2EE_LANLINK_DATAGRAM_H_
