/*
 * Reads and writes "host:port" addresses. SplitHostPort is the full parser: it takes bare IPv6
 * hosts, can fill in a default port and explains each refusal. SplitHostPortText just cuts the
 * text, is stricter about colons and brackets, and leaves the port for the caller to pass to
 * ParsePort. JoinHostPort adds the brackets that make its output split back into the same host.
 */
#include "base/host_port.h"

#include <algorithm>

namespace base {

namespace {

Error Refused(std::string_view address, std::string_view why) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so port never exceeds 65535 before the next step and 655359 is the
    // most it reaches. Long inputs cannot wrap around, while leading zeros pass: "00080" is 80.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

std::optional<std::pair<std::string, std::string>> SplitHostPortText(std::string_view address) {
  std::string_view host;
  size_t host_end = 0, port_start = 0;
  if (address.starts_with('[')) {
    host_end = address.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" and "[a]b:80" are refused. An
    // empty port after the colon is allowed.
    if (host_end == std::string_view::npos || host_end + 1 >= address.size() ||
        address[host_end + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = address.substr(1, host_end - 1);
    port_start = host_end + 2;
    if (address.substr(1).find('[') != std::string_view::npos ||
        address.substr(host_end + 1).find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port_start = colon + 1;
    // The split was at the last colon, so another one in the host means a bare IPv6 literal:
    // "::1:80" is refused here though SplitHostPort takes it.
    if (host.find(':') != std::string_view::npos ||
        address.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::make_pair(std::string(host), std::string(address.substr(port_start)));
}

Result<HostPort> SplitHostPort(std::string_view address, std::optional<uint16_t> default_port) {
  const bool unprintable = std::any_of(address.begin(), address.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  if (unprintable) return Fail(Refused(address, "invalid character in address"));
  HostPort out;
  std::string_view port_text;
  bool has_port = true;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(Refused(address, "missing ']' in address"));
    out.host = address.substr(1, close - 1);
    const std::string_view after = address.substr(close + 1);
    if (after.empty()) {
      has_port = false;
    } else if (after.front() != ':') {
      return Fail(Refused(address, "unexpected text after ']' in address"));
    } else {
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      out.host = address;
      has_port = false;
    } else {
      out.host = address.substr(0, colon);
      port_text = address.substr(colon + 1);
    }
  }
  // Catches what the cuts above let through, such as "a]b:80" or the host "a[b" from "[a[b]:80". A
  // bracket after the colon is left to ParsePort, which refuses it.
  if (out.host.find_first_of("[]") != std::string::npos) {
    return Fail(Refused(address, "unexpected '[' in address"));
  }
  // A missing port differs from an empty one: "host" takes the default, but "host:" goes on to
  // ParsePort and is refused even when a default is given.
  if (!has_port) {
    if (!default_port) return Fail(Refused(address, "missing port in address"));
    out.port = *default_port;
    return out;
  }
  const std::optional<uint16_t> port = ParsePort(port_text);
  if (!port) return Fail(Refused(address, "port must be 0 to 65535"));
  out.port = *port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // A colon marks the host as IPv6. The host must come without brackets, or it would get a second
  // pair.
  const bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace base
