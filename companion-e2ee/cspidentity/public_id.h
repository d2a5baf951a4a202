#ifndef COMPANION_E2EE_CSPIDENTITY_PUBLIC_ID_H_
#define COMPANION_E2EE_CSPIDENTITY_PUBLIC_ID_H_

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

inline constexpr uint32_t kMinPublicID = 100000000;
inline constexpr uint32_t kMaxPublicID = 999999999;

inline const base::Error& ErrPublicIDRejected = base::Sentinel("public ID rejected");
inline const base::Error& ErrPublicIDGrouping = base::Sentinel("public ID grouping rejected");
inline const base::Error& ErrPublicIDLength = base::Sentinel("public ID length rejected");
inline const base::Error& ErrPublicIDDigit = base::Sentinel("public ID digit rejected");

// The nine-digit number by which a participant (and a Companion's Computer ID) is known. Records
// carry it as an unsigned integer, join bodies as its wire text, people see its display text.
class PublicID {
 public:
  constexpr PublicID() = default;
  constexpr explicit PublicID(uint32_t value) : value_(value) {}

  constexpr uint32_t value() const { return value_; }

  // Nine decimal digits, the first not 0.
  base::Status Validate() const;
  // The decimal digits, left-padded with zeros to at least nine.
  std::string Wire() const;
  // The wire text grouped as "123 456 789".
  std::string String() const;

  constexpr auto operator<=>(const PublicID&) const = default;

 private:
  uint32_t value_ = 0;
};

// Accepts the wire text or the display text; anything else is rejected with the text of the
// first rule it breaks.
base::Result<PublicID> ParsePublicID(std::string_view text);

// A uniformly random valid public ID from `source`, or from the system's random source when none
// is given. A read error of the source is returned unchanged.
base::Result<PublicID> randomPublicID(base::RandomSource* source = nullptr);

}  // namespace cspidentity

// Public IDs are unsigned integers on the wire.
template <>
struct cspwire::Codec<cspidentity::PublicID> {
  template <typename S>
  static void Encode(Encoder<S>& e, const cspidentity::PublicID& v) {
    Codec<uint32_t>::Encode(e, v.value());
  }
  static base::Status Decode(Decoder& d, cspidentity::PublicID& v, const char* field) {
    uint32_t value = 0;
    TW_RETURN_IF_ERROR(Codec<uint32_t>::Decode(d, value, field));
    v = cspidentity::PublicID(value);
    return base::Ok();
  }
  static bool IsEmpty(const cspidentity::PublicID& v) { return v.value() == 0; }
};

#endif  // COMPANION_E2EE_CSPIDENTITY_PUBLIC_ID_H_
