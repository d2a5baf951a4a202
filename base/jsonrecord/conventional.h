#ifndef BASE_JSONRECORD_CONVENTIONAL_H_
#define BASE_JSONRECORD_CONVENTIONAL_H_

// The conventional JSON form: what is hashed or authenticated, and what the Link API service
// writes. Compact, record members in declaration order, map keys in ascending byte order, "<",
// ">" and "&" written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, each byte that
// is not part of valid UTF-8 replaced by \ufffd, and floating-point numbers as
// AppendShortestNumber writes them. Digests are taken over these bytes, so the form
// never changes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jsonrecord {

// Appends `text` as a JSON string in the conventional form.
void AppendConventionalString(std::string& out, std::string_view text);

// Appends a finite number as the shortest decimal digits that read back to the same double, in
// fixed notation from 1e-6 up to below 1e21 and in exponent notation (signed exponent, no leading
// zero) otherwise; both signs of zero are "0". The one number form of canonical JSON.
void AppendShortestNumber(std::string& out, double value);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The length of the UTF-8 sequence at the start of non-empty `text` and its code point in
// `rune`, or 0 when the first byte does not begin a valid sequence.
size_t DecodeUtf8(std::string_view text, uint32_t* rune);

}  // namespace jsonrecord

#endif  // BASE_JSONRECORD_CONVENTIONAL_H_
