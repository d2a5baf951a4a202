/*
 * Turns any bytes into one double-quoted line of text. Quote decodes a character at a time with
 * ICU and takes the first form that fits: a byte escape for ill-formed input, a short escape, the
 * character itself, or a numeric escape chosen by its size.
 */
#include "base/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool Printable(UChar32 c) {
  if (c == ' ') return true;
  // Separators are left out of the mask, so a no-break space (U+00A0) gets escaped although the
  // ASCII space does not.
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & kGraphic) != 0;
}

// The longest result, `\U` and eight digits, takes 11 bytes with its terminator and fits the
// buffer.
void AppendEscape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT may step over several bytes before it reports a bad sequence. Going back to start +
    // 1 loses none of them: E2 82 41 gives `\xe2`, `\x82` and then a plain A.
    if (c < 0) {
      // Byte by byte, as Go decodes an ill-formed sequence.
      AppendEscape(out, "\\x%02x", s[start]);
      i = start + 1;
      continue;
    }
    // Quote and backslash count as printable, so they must be caught before that test.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (Printable(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      AppendEscape(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      AppendEscape(out, "\\U%08x", static_cast<unsigned>(c));
    }
  }
  return out + "\"";
}

}  // namespace base
