#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_IP_ADDRESS_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_IP_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace cspconnectioninfo {

// An IP address as the endpoint rules see it: IPv4, IPv6 without or with a zone, or the invalid
// (zero) value. An IPv4-mapped IPv6 address stays an IPv6 value, so that rules which refuse the
// mapped form can see it.
class IPAddress {
 public:
  // The invalid address.
  IPAddress() = default;

  static IPAddress V4(std::array<uint8_t, 4> bytes);
  static IPAddress V6(std::array<uint8_t, 16> bytes, std::string zone = "");
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives the invalid address.
  static IPAddress FromBytes(base::ByteSpan bytes);

  // Dotted decimal (four parts of 0 to 255, no leading zeros) or IPv6 text (hexadecimal groups of
  // either case, at most one "::", an optional trailing dotted quad and an optional "%zone").
  // Neither a prefix length nor a port is accepted.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  bool HasZone() const { return !zone_.empty(); }
  const std::string& Zone() const { return zone_; }

  // The 4 or 16 address bytes; empty for the invalid address.
  base::ByteSpan Bytes() const;
  int BitLength() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;

  // The canonical text: dotted decimal without leading zeros, or the RFC 5952 form (lower case,
  // no leading zeros in a group, the first longest run of two or more zero groups as "::", and the
  // mapped form as "::ffff:" and a dotted quad), then "%zone". The invalid address is
  // "invalid IP".
  std::string String() const;

  bool operator==(const IPAddress&) const = default;

 private:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };

  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An IP prefix: an address of one family and a length of at most its bit length. Built only by
// Parse and Make, which keep the host bits as given (callers decide whether that is canonical).
class Prefix {
 public:
  Prefix() = default;

  // "address/bits" with an address without zone.
  static std::optional<Prefix> Parse(std::string_view text);
  static std::optional<Prefix> Make(const IPAddress& address, int bits);

  const IPAddress& Address() const { return address_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return address_.IsValid(); }

  // The address with every bit after the first Bits() cleared.
  IPAddress Masked() const;
  // True for an address of the same family, without zone, whose first Bits() bits match.
  bool Contains(const IPAddress& address) const;

  std::string String() const;

 private:
  IPAddress address_;
  int bits_ = 0;
};

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_IP_ADDRESS_H_
