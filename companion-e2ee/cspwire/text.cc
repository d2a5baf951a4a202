/*
 * Accepts text only if it is valid UTF-8, in NFC, within its length bounds and free of control
 * characters.
 */
#include "companion-e2ee/cspwire/text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/bytes.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspwire {

bool IsNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // A failure inside ICU counts as not normalized.
  if (U_FAILURE(status)) return false;
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const UBool normalized = nfc->isNormalized(unicode, status);
  return U_SUCCESS(status) && normalized;
}

bool validText(std::string_view text, size_t min, size_t max) {
  // Must come first, because ICU's conversion replaces malformed bytes instead of failing.
  if (!ValidUtf8(base::AsBytes(text))) return false;
  if (!IsNfc(text)) return false;
  // The bounds count bytes, not characters: "é" counts as 2.
  if (text.size() < min || text.size() > max) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative, below 0x20.
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are written 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace cspwire
