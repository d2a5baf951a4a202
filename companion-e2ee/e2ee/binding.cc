/*
 * Reduces the different spellings of a relay realm and a Computer ID to one canonical text, then
 * hashes such texts under a label for each purpose. Normalising comes before hashing, so two
 * spellings of one target give the same digest. Route handles and endpoint types are matched
 * exactly instead, with no change of case. NewOfferBinding joins the steps and returns the error
 * of the first one that fails.
 */
#include "companion-e2ee/e2ee/binding.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "base/encoding.h"
#include "base/host_port.h"
#include "base/primitives/hash.h"

namespace e2ee {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsLowerAlnumOrHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

// A decimal integer with an optional sign, as an integer parser reads it.
std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
  // from_chars reads a minus sign but not a plus, so one plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "44x" stops after 44 and is refused, as is a number too large for
  // int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 5952: lowercase, leading zeros dropped, the longest run of two or more zero groups (the
// first of equal runs) written "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& bytes) {
  // Bytes are in network order, so 0x20 and 0x01 make the group 0x2001.
  std::array<uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs. In 2001:db8:0:1:0:0:1:1 the run at group 2
    // has length 1 and the one at group 4 has length 2, so best ends as 4.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i covers the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added, which gives "::1" and not ":::1".
    if (!out.empty() && out.back() != ':') out += ':';
    // A group has at most four hex digits, so the text and its NUL fit.
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "%x", groups[i]);
    out += buffer;
  }
  return out;
}

// The canonical text of an IP address, or nothing for a host that is not one.
std::optional<std::string> CanonicalAddress(const std::string& host) {
  // inet_pton reads up to the first NUL; NormalizeRelayRealm has by then refused bytes below 0x21,
  // so the whole host is read.
  std::array<uint8_t, 16> v6{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return std::nullopt;
  constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    return std::to_string(v6[12]) + "." + std::to_string(v6[13]) + "." + std::to_string(v6[14]) +
           "." + std::to_string(v6[15]);
  }
  return FormatIPv6(v6);
}

std::optional<std::string> CanonicalName(std::string_view host) {
  // One closing dot is dropped before the length is measured. A second one would leave an empty
  // last label, which is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name = LowerText(host);
  if (name.empty() || name.size() > 253) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::nullopt;
    }
    for (char c : label) {
      if (!IsLowerAlnumOrHyphen(c)) return std::nullopt;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

// A zero byte goes before each part, so "ab","c" and "a","bc" hash differently. This holds because
// the callers pass parts that cannot contain a zero byte. The label keeps digests of different
// kinds apart even for equal parts.
std::string LabelledDigest(std::string_view label, std::initializer_list<std::string_view> parts) {
  base::Bytes input(label.begin(), label.end());
  for (std::string_view part : parts) {
    input.push_back(0);
    base::Append(input, base::AsBytes(part));
  }
  return base::HexEncode(primitives::Sha256(input));
}

}  // namespace

base::Result<std::string> NormalizeRelayRealm(std::string_view realm) {
  if (realm.empty() || IsSpace(realm.front()) || IsSpace(realm.back()) ||
      realm.find("://") != std::string_view::npos) {
    return base::Fail(ErrRelayRealm);
  }
  for (char c : realm) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
    // 0x7E).
    if (c < 0x21 || c > 0x7E) return base::Fail(ErrRelayRealm);
  }
  auto split = base::SplitHostPortText(realm);
  if (!split || split->first.empty() || split->second.empty()) return base::Fail(ErrRelayRealm);
  auto port = ParseSignedDecimal(split->second);
  if (!port || *port < 1 || *port > 65535) return base::Fail(ErrRelayRealm);
  // Printing the number again drops a plus sign and leading zeros: "0443" becomes "443".
  const std::string port_text = std::to_string(*port);
  if (auto address = CanonicalAddress(split->first)) {
    // Only IPv6 text contains a colon, and it needs brackets to keep its groups apart from the
    // port.
    if (address->find(':') != std::string::npos) return "[" + *address + "]:" + port_text;
    return *address + ":" + port_text;
  }
  auto name = CanonicalName(split->first);
  if (!name) return base::Fail(ErrRelayRealm);
  return *name + ":" + port_text;
}

base::Result<std::string> NormalizeComputerID(std::string_view computer_id) {
  if (computer_id.empty() || computer_id.size() > 64 || IsSpace(computer_id.front()) ||
      IsSpace(computer_id.back())) {
    return base::Fail(ErrComputerID);
  }
  // Case is folded before the characters are checked, so "Mobile-A1" is accepted as "mobile-a1".
  std::string id = LowerText(computer_id);
  if (id.front() == '-' || id.back() == '-') return base::Fail(ErrComputerID);
  for (char c : id) {
    if (!IsLowerAlnumOrHyphen(c)) return base::Fail(ErrComputerID);
  }
  return id;
}

bool ValidEndpointType(std::string_view endpoint_type) {
  return endpoint_type == kEndpointMobile || endpoint_type == kEndpointCompanion;
}

base::Result<std::string> PublicLocator(std::string_view realm, std::string_view endpoint_type,
                                        std::string_view computer_id) {
  // The order realm, type, ID decides which error a caller sees when several inputs are bad.
  TW_ASSIGN_OR_RETURN(std::string normal_realm, NormalizeRelayRealm(realm));
  if (!ValidEndpointType(endpoint_type)) return base::Fail(ErrEndpointType);
  TW_ASSIGN_OR_RETURN(std::string id, NormalizeComputerID(computer_id));
  return LabelledDigest("TW public locator v1", {normal_realm, endpoint_type, id});
}

base::Result<std::string> RelayRealmDigest(std::string_view realm) {
  TW_ASSIGN_OR_RETURN(std::string normal_realm, NormalizeRelayRealm(realm));
  return LabelledDigest("TW relay realm v1", {normal_realm});
}

bool ValidRouteHandle(std::string_view route_handle) {
  if (route_handle.size() < 24 || route_handle.size() > 128) return false;
  for (char c : route_handle) {
    if (!IsLowerAlnumOrHyphen(c)) return false;
  }
  return true;
}

base::Result<std::string> RouteBinding(std::string_view route_handle) {
  if (!ValidRouteHandle(route_handle)) return base::Fail(ErrRouteHandle);
  return LabelledDigest("TW route binding v1", {route_handle});
}

bool validEndpointID(std::string_view endpoint_id) {
  if (endpoint_id.empty() || endpoint_id.size() > 128) return false;
  for (char c : endpoint_id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool validDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  auto decoded = base::HexDecode(digest);
  // Encoding again and comparing refuses upper-case digits, which name the same bytes but are a
  // different text.
  return decoded && base::HexEncode(*decoded) == digest;
}

base::Result<OfferBinding> NewOfferBinding(std::string_view realm, std::string_view endpoint_type,
                                           std::string_view endpoint_id,
                                           std::string_view computer_id,
                                           std::string_view route_handle) {
  // A bad type is reported here as ErrEndpointIdentity, so PublicLocator's ErrEndpointType cannot
  // come out of this function.
  if (!ValidEndpointType(endpoint_type) || !validEndpointID(endpoint_id)) {
    return base::Fail(ErrEndpointIdentity);
  }
  OfferBinding binding;
  binding.EndpointType = endpoint_type;
  binding.EndpointID = endpoint_id;
  // The Computer ID goes into the result only through this digest, not as text.
  TW_ASSIGN_OR_RETURN(binding.Locator, PublicLocator(realm, endpoint_type, computer_id));
  TW_ASSIGN_OR_RETURN(binding.RelayRealmDigest, RelayRealmDigest(realm));
  TW_ASSIGN_OR_RETURN(binding.RouteBinding, RouteBinding(route_handle));
  return binding;
}

}  // namespace e2ee
