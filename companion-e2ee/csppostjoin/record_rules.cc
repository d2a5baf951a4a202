/*
 * Supplies the record rules that are not inline: text and digest checks forward to shared helpers,
 * while the non-zero test scans the bytes itself.
 */
#include "companion-e2ee/csppostjoin/record_rules.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspidentity/identity_text.h"
#include "companion-e2ee/cspwire/label.h"

namespace csppostjoin {

bool validText(std::string_view text, size_t min, size_t max) {
  // The identity text rule is this rule; one implementation serves both.
  return cspidentity::validIdentityText(text, min, max);
}

Digest domainDigest(std::string_view label, base::ByteSpan payload) {
  return primitives::Sha256(cspwire::LabeledInput(label, payload));
}

bool NonZero(base::ByteSpan bytes, size_t size) {
  // An empty span with `size` 0 is still refused, since any_of finds no byte.
  return bytes.size() == size &&
         std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace csppostjoin
