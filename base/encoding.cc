/*
 * Turns bytes into hex, base64 and base32 text and back. Base32 passes its bits through a small
 * buffer in a general loop, while base64 has a faster path of three bytes to four characters. The
 * padded, raw and URL forms of base64 share that path and differ in alphabet, padding and whether
 * spare bits must be zero. Decoders return nullopt for an impossible length or a character outside
 * the alphabet, and empty text decodes to empty bytes.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returns the digit's value, or -1 for anything else. With lower_only, capitals are refused too,
// so each byte string has just one accepted spelling.
int HexValue(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> DecodeHex(std::string_view text, bool lower_only) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i], lower_only);
    int lo = HexValue(text[2 * i + 1], lower_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "2f" gives 2 and 15, and 2 << 4 | 15 is 47.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Reverse lookup table of an alphabet: 0xFF for characters outside it.
template <size_t N>
constexpr std::array<uint8_t, 256> Reverse(const char (&alphabet)[N]) {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  // N counts the literal's closing zero character, which is not part of the alphabet, so the loop
  // stops one short: 32 entries for the 33 of kBase32.
  for (size_t i = 0; i + 1 < N; ++i) table[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
  return table;
}
constexpr auto kBase64Reverse = Reverse(kBase64);
constexpr auto kBase64UrlReverse = Reverse(kBase64Url);
constexpr auto kBase32Reverse = Reverse(kBase32);

// Encodes with `bits` bits per character (6 for base64, 5 for base32), unpadded.
std::string EncodeBits(ByteSpan bytes, const char* alphabet, int bits) {
  std::string out;
  // Rounds up to whole characters: one byte in base32 needs (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + bits - 1) / bits);
  uint32_t buffer = 0;
  int held = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint8_t b : bytes) {
    // Bits already written stay in the buffer above the held ones; the mask removes them when a
    // character is picked.
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
  }
  // Fills the last character with zero bits on the right. The byte 0xFF in base32 gives 31, then
  // the three bits left over become 11100, or 28: the text is "74".
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  return out;
}

std::optional<Bytes> DecodeBits(std::string_view text, const std::array<uint8_t, 256>& reverse,
                                int bits, bool zero_tail = true) {
  // A final group that cannot come from whole bytes (one base64 character, or 1, 3 or 6 base32
  // characters) has no valid decoding.
  const size_t rest = (text.size() * bits) % 8;
  // The bits beyond whole bytes must be fewer than one character holds. Two base32 characters
  // leave 10 % 8 = 2 and pass; three leave 15 % 8 = 7, so the last one would be superfluous.
  if (rest >= static_cast<size_t>(bits)) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * bits / 8);
  uint32_t buffer = 0;
  int held = 0;
  for (char c : text) {
    uint8_t v = reverse[static_cast<uint8_t>(c)];
    if (v == 0xFF) return std::nullopt;
    buffer = (buffer << bits) | v;
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> held));
    }
    // Keeps only the bits not yet written, so that after the loop the buffer is exactly the unused
    // tail. "74" leaves 00 and is accepted, "75" leaves 01 and is refused under zero_tail.
    buffer &= (1u << held) - 1;
  }
  if (zero_tail && buffer != 0) return std::nullopt;  // unused trailing bits must be zero
  return out;
}

// Base64 three bytes to four characters at a time: frames of half a megabyte go through it, and
// the bit-by-bit loop above made up most of the time of sealing and opening one.
std::string EncodeBase64(ByteSpan bytes, const char* alphabet) {
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() % 3;
  // One byte left over takes two characters and two bytes take three; no padding is added here.
  std::string out(whole * 4 + (rest == 0 ? 0 : rest + 1), '\0');
  char* o = out.data();
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < whole; ++i, p += 3, o += 4) {
    // Bytes 1, 2, 3 make 0x010203, which splits into 0, 16, 8, 3 and is written "AQID".
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    // Eight bits fill one character and two bits of the next, whose lower four bits are zero.
    o[0] = alphabet[p[0] >> 2];
    o[1] = alphabet[(p[0] & 3) << 4];
  } else if (rest == 2) {
    const uint32_t v = uint32_t{p[0]} << 8 | p[1];
    o[0] = alphabet[v >> 10];
    o[1] = alphabet[(v >> 4) & 63];
    // Sixteen bits split into 6, 6 and 4; the last four are moved up by two zero bits.
    o[2] = alphabet[(v & 15) << 2];
  }
  return out;
}

// The unpadded text back into bytes, as DecodeBits(text, reverse, 6, zero_tail) reads it.
std::optional<Bytes> DecodeBase64(std::string_view text, const std::array<uint8_t, 256>& reverse,
                                  bool zero_tail = true) {
  const size_t whole = text.size() / 4;
  const size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;  // one character holds no whole byte
  Bytes out(whole * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  for (size_t i = 0; i < whole; ++i, t += 4, o += 3) {
    const uint32_t a = reverse[t[0]], b = reverse[t[1]], c = reverse[t[2]], d = reverse[t[3]];
    // Valid values are at most 63, so their two top bits are clear, while the 0xFF of a foreign
    // character sets them. One test on the combined value covers all four.
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest == 2) {
    const uint32_t a = reverse[t[0]], b = reverse[t[1]];
    // Two characters carry 12 bits, so the low four of b are spare. "AQ" gives 0 and 16 and
    // decodes to the byte 1; "AR" gives 17 and is refused when zero_tail is set.
    if ((a | b) & 0xC0 || (zero_tail && (b & 15) != 0)) return std::nullopt;
    o[0] = static_cast<uint8_t>(a << 2 | b >> 4);
  } else if (rest == 3) {
    const uint32_t a = reverse[t[0]], b = reverse[t[1]], c = reverse[t[2]];
    // Three characters carry 18 bits for two bytes, which leaves the low two of c spare.
    if ((a | b | c) & 0xC0 || (zero_tail && (c & 3) != 0)) return std::nullopt;
    const uint32_t v = a << 10 | b << 4 | c >> 2;
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) { return DecodeHex(text, false); }
std::optional<Bytes> HexDecodeLower(std::string_view text) { return DecodeHex(text, true); }

std::string Base64Encode(ByteSpan bytes) {
  std::string out = EncodeBase64(bytes, kBase64);
  // Rounds the length up to a multiple of four: 2 or 3 characters become 4, while 4 and 0 stay as
  // they are.
  out.resize((out.size() + 3) / 4 * 4, '=');
  return out;
}
std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" close the text; one anywhere else is outside the alphabet and refused.
  for (int pad = 0; pad < 2 && text.ends_with('='); ++pad) text.remove_suffix(1);
  // Spare bits are not checked in the padded form, so "AR==" decodes to the same byte as "AQ==".
  return DecodeBase64(text, kBase64Reverse, /*zero_tail=*/false);
}

std::string Base64RawEncode(ByteSpan bytes) { return EncodeBase64(bytes, kBase64); }
// Stricter than the padded form: "=" is refused as a foreign character, and spare bits must be
// zero.
std::optional<Bytes> Base64RawDecode(std::string_view text) {
  return DecodeBase64(text, kBase64Reverse);
}

std::string Base64UrlEncode(ByteSpan bytes) { return EncodeBase64(bytes, kBase64Url); }
std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  return DecodeBase64(text, kBase64UrlReverse);
}

std::string Base32Encode(ByteSpan bytes) { return EncodeBits(bytes, kBase32, 5); }
// Accepts capitals and the digits 2 to 7 without padding; lower-case letters are refused.
std::optional<Bytes> Base32Decode(std::string_view text) {
  return DecodeBits(text, kBase32Reverse, 5);
}

}  // namespace base
