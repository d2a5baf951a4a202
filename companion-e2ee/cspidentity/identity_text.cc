/*
 * Checks length, encoding and normal form in turn, then walks the characters once, refusing
 * control and format characters and keeping the first and last for the white-space test.
 */
#include "companion-e2ee/cspidentity/identity_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/bytes.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/text.h"

namespace cspidentity {

bool validIdentityText(std::string_view text, size_t min, size_t max) {
  // Bounds count bytes, not characters: "Süd" counts as 4.
  if (text.size() < min || text.size() > max) return false;
  if (!cspwire::ValidUtf8(base::AsBytes(text))) return false;
  if (!cspwire::IsNfc(text)) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  UChar32 first = U_SENTINEL;
  UChar32 last = U_SENTINEL;
  while (i < length) {
    UChar32 c;
    // Moves i past one whole character and yields a negative value for an ill-formed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    const int8_t category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
    if (first == U_SENTINEL) first = c;
    last = c;
  }
  if (first == U_SENTINEL) return true;  // only an empty text with min 0 gets here
  return !u_hasBinaryProperty(first, UCHAR_WHITE_SPACE) &&
         !u_hasBinaryProperty(last, UCHAR_WHITE_SPACE);
}

}  // namespace cspidentity
