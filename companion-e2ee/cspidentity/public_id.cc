#include "companion-e2ee/cspidentity/public_id.h"

#include <cstdio>

namespace cspidentity {

base::Status PublicID::Validate() const {
  if (value_ < kMinPublicID || value_ > kMaxPublicID) return base::Fail(ErrPublicIDRejected);
  return base::Ok();
}

std::string PublicID::Wire() const {
  char text[16];
  std::snprintf(text, sizeof text, "%09u", static_cast<unsigned>(value_));
  return text;
}

std::string PublicID::String() const {
  std::string wire = Wire();
  // A value above nine digits keeps its extra digits in the last group.
  return wire.substr(0, 3) + " " + wire.substr(3, 3) + " " + wire.substr(6);
}

base::Result<PublicID> ParsePublicID(std::string_view text) {
  std::string digits(text);
  if (digits.size() == 11) {
    if (digits[3] != ' ' || digits[7] != ' ') return base::Fail(ErrPublicIDGrouping);
    digits = digits.substr(0, 3) + digits.substr(4, 3) + digits.substr(8, 3);
  }
  if (digits.size() != 9) return base::Fail(ErrPublicIDLength);
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(ErrPublicIDDigit);
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  PublicID id(value);
  TW_RETURN_IF_ERROR(id.Validate());
  return id;
}

base::Result<PublicID> randomPublicID(base::RandomSource* source) {
  base::RandomSource& random = source != nullptr ? *source : base::SystemRandom();
  // Draws at or above four times the range are discarded, so every public ID is equally likely.
  constexpr uint32_t kRange = kMaxPublicID - kMinPublicID + 1;
  constexpr uint32_t kLimit = 4 * kRange;
  for (;;) {
    uint8_t bytes[4];
    TW_RETURN_IF_ERROR(random.Fill(bytes));
    const uint32_t v = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                       uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
    if (v >= kLimit) continue;
    return PublicID(v % kRange + kMinPublicID);
  }
}

}  // namespace cspidentity
