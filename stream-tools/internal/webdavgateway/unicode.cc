/*
 * Converts UTF-8 text to its composed or decomposed Unicode form through ICU. Both public
 * functions share one helper, which hands back a plain copy of the input whenever it cannot or
 * need not normalize, so callers get no error to handle.
 */
#include "stream-tools/internal/webdavgateway/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace webdavgateway {
namespace {

bool ValidUtf8(std::string_view text) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT moves i past one sequence and yields a negative value for an ill-formed one, such as
    // a lead byte 0xC3 with nothing after it.
    if (c < 0) return false;
  }
  return true;
}

bool Ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string Normalize(std::string_view text, bool compose) {
  // ASCII is the same in both forms. The size test must stand before ValidUtf8, which narrows the
  // length to int32_t. Ill-formed text must not reach fromUTF8, which would put U+FFFD in place of
  // the bad bytes.
  if (Ascii(text) || text.size() > INT32_MAX || !ValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace

std::string ToNFC(std::string_view text) { return Normalize(text, true); }
std::string ToNFD(std::string_view text) { return Normalize(text, false); }

}  // namespace webdavgateway
