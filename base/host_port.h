#ifndef BASE_HOST_PORT_H_
#define BASE_HOST_PORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

// A network address as "host:port" names it.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; empty when none is named
  uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or ":port". The port is decimal, 0 to 65535. A host with colons
// but no brackets is an IPv6 literal written bare and is split at its last colon. Without a port,
// `default_port` is used when given ("host" or "[v6]"), and the address refused when not. Control
// characters and spaces are refused anywhere: no host or port holds one.
Result<HostPort> SplitHostPort(std::string_view address,
                               std::optional<uint16_t> default_port = std::nullopt);

// Splits "host:port" or "[v6]:port" into its two texts without reading the port, so that callers
// can tell a bad port from a bad address. Null without a port separator, for a bare host that
// holds a colon, and for brackets out of place; the port text may be empty.
std::optional<std::pair<std::string, std::string>> SplitHostPortText(std::string_view address);
// Decimal digits only, 0 to 65535; no sign, no spaces.
std::optional<uint16_t> ParsePort(std::string_view text);

// "host:port", with an IPv6 host in brackets: the form SplitHostPort reads back.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace base

#endif  // BASE_HOST_PORT_H_
