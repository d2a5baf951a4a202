#ifndef BASE_ENCODING_H_
#define BASE_ENCODING_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

// Lowercase hexadecimal.
std::string HexEncode(ByteSpan bytes);
// Even length, digits and letters of either case; nothing else.
std::optional<Bytes> HexDecode(std::string_view text);
// As HexDecode, but only lowercase letters: for names and texts whose one valid form is lowercase.
std::optional<Bytes> HexDecodeLower(std::string_view text);

// RFC 4648 standard base64 ("+/" alphabet) with "=" padding.
std::string Base64Encode(ByteSpan bytes);
// Length a multiple of four, padding only at the end, no whitespace or line breaks. Unlike the
// strict decoders below, unused trailing bits are not checked ("Zh==" reads as "Zg=="): the texts
// read with it come from peers and records that were always read that way.
std::optional<Bytes> Base64Decode(std::string_view text);

// RFC 4648 standard base64 without padding.
std::string Base64RawEncode(ByteSpan bytes);
// Strict as Base64UrlDecode, with the standard alphabet: no "=", zero trailing bits.
std::optional<Bytes> Base64RawDecode(std::string_view text);

// RFC 4648 base64url without padding.
std::string Base64UrlEncode(ByteSpan bytes);
// Strict: URL alphabet only, no padding, no line breaks, and unused trailing bits must be zero, so
// every byte string has exactly one accepted text.
std::optional<Bytes> Base64UrlDecode(std::string_view text);

// RFC 4648 base32 with the standard alphabet (A-Z, 2-7), without padding.
std::string Base32Encode(ByteSpan bytes);
// Strict in the same way as Base64UrlDecode: upper-case alphabet, no padding, zero trailing bits.
std::optional<Bytes> Base32Decode(std::string_view text);

}  // namespace base

#endif  // BASE_ENCODING_H_
