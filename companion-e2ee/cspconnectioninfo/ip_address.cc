/*
 * Parses, classifies and prints IP addresses, and matches them against prefixes. Text goes through
 * ParseV4 or ParseV6 into bytes in network order, and the tests and printers work on those bytes,
 * not on the original spelling. An IPv4-mapped IPv6 address stays in the IPv6 family throughout;
 * Is4In6 detects it and String prints it with a dotted tail. Malformed text or prefix lengths give
 * an empty optional.
 */
#include "companion-e2ee/cspconnectioninfo/ip_address.h"

#include <algorithm>
#include <charconv>

namespace cspconnectioninfo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, which ParseV6 uses to find the end of a
// group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading zeros are refused: some parsers read them as octal, so such a text names different
// addresses to different readers.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so value never exceeds 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return std::nullopt;
      ++i;
    }
    // Refuses an empty part and a part such as "08", while a lone "0" passes because its length is
    // 1.
    if (i == start || (i - start > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Groups are written from the front of ip without a gap, n counting the bytes filled. The place of
// "::" is only noted, and the bytes after it are moved to the end once their number is known.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset at which "::" stands
  size_t i = 0;
  int n = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    // "::" alone is the all-zero address; the loop below would refuse it for lack of a group.
    if (i == s.size()) return ip;
  }
  while (n < 16) {
    size_t start = i;
    uint32_t value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      value = (value << 4) | static_cast<uint32_t>(HexValue(s[i]));
      ++i;
      // A fifth digit is refused here, before value can grow past 20 bits.
      if (i - start > 4) return std::nullopt;
    }
    // Catches a group without digits, as in ":1" or "1:::2".
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // A trailing dotted quad fills the last two groups.
      if ((ellipsis < 0 && n != 12) || n > 12) return std::nullopt;
      // The first decimal part was already consumed as hex digits, so the quad is parsed again
      // from start. It has to reach the end of the text, because ParseV4 accepts no remainder.
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + n);
      n += 4;
      i = s.size();
      break;
    }
    ip[n] = static_cast<uint8_t>(value >> 8);
    ip[n + 1] = static_cast<uint8_t>(value);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    // A single colon at the end is refused; "::" at the end is handled below and leaves the loop
    // with the address complete.
    if (i == s.size()) return std::nullopt;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  // Text left over after 16 bytes means too many groups, as in "1:2:3:4:5:6:7:8:9".
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int tail = n - ellipsis;
    // For "2001:db8::1", ellipsis is 4, n is 6 and tail is 2: bytes 4 and 5 move to 14 and 15, and
    // bytes 4 to 13 are then cleared. Copying backward is needed because the two ranges can
    // overlap.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + n, ip.end());
    std::fill(ip.begin() + ellipsis, ip.end() - tail, 0);
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group.
    return std::nullopt;
  }
  return ip;
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void AppendHexGroup(std::string& out, uint16_t group) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int digit = (group >> shift) & 0xF;
    // Skips leading zeros but writes the last digit regardless: 0x0db8 gives "db8" and 0 gives
    // "0".
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
}

}  // namespace

IPAddress IPAddress::V4(std::array<uint8_t, 4> bytes) {
  IPAddress a;
  a.family_ = Family::kV4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IPAddress IPAddress::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IPAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

// The length alone picks the family, so 16 bytes holding an IPv4-mapped address become an IPv6
// address. Other lengths give a default-constructed one.
IPAddress IPAddress::FromBytes(base::ByteSpan bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6(b);
  }
  return IPAddress();
}

// A colon selects IPv6, and only there is a zone split off, at the first "%". The zone is kept as
// written and must not be empty.
std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6, std::move(zone));
}

bool IPAddress::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

// The span points into this object, so it must not outlive the address.
base::ByteSpan IPAddress::Bytes() const {
  return base::ByteSpan(bytes_.data(), static_cast<size_t>(BitLength() / 8));
}

bool IPAddress::IsUnspecified() const {
  if (!IsValid()) return false;
  return base::AllZero(Bytes());
}

bool IPAddress::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddress::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xF0) == 0xE0;
  return Is6() && bytes_[0] == 0xFF;
}

// The mask 0xC0 keeps the top two bits of the second byte, so fe80 to febf match, which is
// fe80::/10.
bool IPAddress::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return Is6() && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

// The mask 0xF0 admits 172.16 to 172.31, and 0xFE admits both fc and fd as first byte.
bool IPAddress::IsPrivate() const {
  if (Is4()) {
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xF0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  return Is6() && (bytes_[0] & 0xFE) == 0xFC;
}

std::string IPAddress::String() const {
  if (Is4()) {
    std::string out;
    AppendV4(out, bytes_.data());
    return out;
  }
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g) {
      groups[g] = static_cast<uint16_t>((bytes_[2 * g] << 8) | bytes_[2 * g + 1]);
    }
    // The first longest run of at least two zero groups is the one written "::".
    int best_start = -1, best_len = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) ++g;
      // The strict comparison keeps the earlier of two equally long runs.
      if (g - start > best_len) {
        best_start = start;
        best_len = g - start;
      }
    }
    // A single zero group is written as "0", so a run of one is dropped. With best_start at -1 and
    // best_len at 0, neither test in the loop below can match.
    if (best_len < 2) {
      best_start = -1;
      best_len = 0;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        // Moves to the last group of the run; the loop's own increment then steps past it.
        g += best_len - 1;
        continue;
      }
      // No colon is added right after "::", which already ends in one.
      if (g > 0 && g != best_start + best_len) out.push_back(':');
      AppendHexGroup(out, groups[g]);
    }
  }
  if (HasZone()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

// Host bits are kept as given; Masked clears them, and Contains ignores them.
std::optional<Prefix> Prefix::Make(const IPAddress& address, int bits) {
  if (!address.IsValid() || address.HasZone() || bits < 0 || bits > address.BitLength()) {
    return std::nullopt;
  }
  Prefix p;
  p.address_ = address;
  p.bits_ = bits;
  return p;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0') ||
      !std::all_of(bits_text.begin(), bits_text.end(), IsDigit)) {
    return std::nullopt;
  }
  int bits = 0;
  // The result code can be ignored: one to three digits have been checked, so the conversion
  // cannot fail or overflow.
  std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  auto address = IPAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  return Make(*address, bits);
}

IPAddress Prefix::Masked() const {
  if (!IsValid()) return IPAddress();
  base::ByteSpan in = address_.Bytes();
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < in.size(); ++i) {
    int keep = std::clamp(bits_ - static_cast<int>(8 * i), 0, 8);
    b[i] = keep == 0 ? 0 : static_cast<uint8_t>(in[i] & (0xFF << (8 - keep)));
  }
  if (address_.Is4()) return IPAddress::V4({b[0], b[1], b[2], b[3]});
  return IPAddress::V6(b);
}

// The families must match, so an IPv4 prefix does not contain an IPv4-mapped address. A length of
// 0 leaves the loop at once and matches each unzoned address of its family.
bool Prefix::Contains(const IPAddress& address) const {
  if (!IsValid() || address.HasZone() || address.Is4() != address_.Is4() ||
      address.Is6() != address_.Is6()) {
    return false;
  }
  base::ByteSpan a = address.Bytes();
  base::ByteSpan p = address_.Bytes();
  for (size_t i = 0; i < p.size(); ++i) {
    int keep = std::clamp(bits_ - static_cast<int>(8 * i), 0, 8);
    if (keep == 0) break;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - keep));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return address_.String() + "/" + std::to_string(bits_);
}

}  // namespace cspconnectioninfo
