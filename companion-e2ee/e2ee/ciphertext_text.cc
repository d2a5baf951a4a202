/*
 * Converts between bytes and base64url text through two lookup tables, a three-byte group at a
 * time, with the last one or two bytes handled separately. Both directions take the text's size
 * from CiphertextTextLength, so the loops count only the bytes left and need no bounds check on
 * the text.
 */
#include "companion-e2ee/e2ee/ciphertext_text.h"

#include <array>

namespace e2ee {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Alphabet characters map to 0 to 63 and the other 192 byte values to 0xFF. Valid values leave the
// top two bits clear, so OR-ing several lookups and testing 0xC0 finds a single bad character
// among them.
constexpr std::array<uint8_t, 256> kReverse = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}();

}  // namespace

std::string EncodeCiphertext(base::ByteSpan bytes) {
  std::string out(CiphertextTextLength(bytes.size()), '\0');
  char* o = out.data();
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 3; left -= 3, p += 3, o += 4) {
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (left == 1) {
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[(p[0] & 3) << 4];
  } else if (left == 2) {
    const uint32_t v = uint32_t{p[0]} << 8 | p[1];
    o[0] = kAlphabet[v >> 10];
    o[1] = kAlphabet[(v >> 4) & 63];
    o[2] = kAlphabet[(v & 15) << 2];
  }
  return out;
}

bool DecodeCiphertext(std::string_view text, base::MutableByteSpan out) {
  // With the length settled here, the reads below stay within the text. A later refusal may leave
  // earlier groups already written to `out`.
  if (text.size() != CiphertextTextLength(out.size())) return false;
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  size_t left = out.size();
  for (; left >= 3; left -= 3, t += 4, o += 3) {
    const uint32_t a = kReverse[t[0]], b = kReverse[t[1]], c = kReverse[t[2]], d = kReverse[t[3]];
    if ((a | b | c | d) & 0xC0) return false;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (left == 1) {
    const uint32_t a = kReverse[t[0]], b = kReverse[t[1]];
    // The unused trailing bits must be zero, so that every byte string has one text.
    if ((a | b) & 0xC0 || (b & 15) != 0) return false;
    // For "Zg", 25 << 2 | 32 >> 4 gives 102, the letter f.
    o[0] = static_cast<uint8_t>(a << 2 | b >> 4);
  } else if (left == 2) {
    const uint32_t a = kReverse[t[0]], b = kReverse[t[1]], c = kReverse[t[2]];
    if ((a | b | c) & 0xC0 || (c & 3) != 0) return false;
    const uint32_t v = a << 10 | b << 4 | c >> 2;
    o[0] = static_cast<uint8_t>(v >> 8);
    o[1] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace e2ee
