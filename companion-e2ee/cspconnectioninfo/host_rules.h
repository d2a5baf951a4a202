#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_HOST_RULES_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_HOST_RULES_H_

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace cspconnectioninfo {

inline const base::Error& ErrFixedServiceAddress = base::Sentinel("fixed service address rejected");

// A DNS name in its one ASCII form: lower case, no final dot, labels of a-z, 0-9 and inner "-",
// and unchanged by a UTS #46 round trip (non-transitional, STD3 rules, bidi and joiner rules, DNS
// lengths), which refuses malformed or non-canonical "xn--" labels. Only the canonical form is
// accepted because endpoint identifiers hash the text: two spellings of one host would be two
// endpoints.
bool validDNSALabel(std::string_view host);

// A plain IPv4 or IPv6 address in its canonical text (dotted decimal without leading zeros, or the
// RFC 5952 form), neither IPv4-mapped nor zoned.
bool validIPLiteral(std::string_view host);

// A configured service address: a port of 1 to 65535 and a host that is a canonical DNS name or
// IP literal. No network policy applies here.
base::Status ValidateFixedServiceAddress(std::string_view host, uint64_t port);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_HOST_RULES_H_
