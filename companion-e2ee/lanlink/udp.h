#ifndef COMPANION_E2EE_LANLINK_UDP_H_
#define COMPANION_E2EE_LANLINK_UDP_H_

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

// The IPv4 UDP calls of both sides of LAN discovery; only this component includes it.
namespace lanlink {

// "host:port" as an IPv4 address: a literal, a name resolved to its first IPv4 address, or an
// empty host for the unspecified address.
base::Result<sockaddr_in> resolveIPv4(std::string_view address);
base::Result<base::UniqueFd> listenUDP(const sockaddr_in& address);
std::string addressText(const sockaddr_in& address);
std::string hostText(const sockaddr_in& address);

}  // namespace lanlink

#endif  // COMPANION_E2EE_LANLINK_UDP_H_
