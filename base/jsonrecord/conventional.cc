/*
 * Writes numbers and strings in one fixed JSON form and checks UTF-8. AppendShortestNumber takes
 * the digits and the exponent from to_chars and lays them out again itself.
 * AppendConventionalString copies runs of plain bytes and then handles the byte that ended the
 * run, using DecodeUtf8 for non-ASCII; IsValidUtf8 walks the same decoder to the end of the text.
 */
#include "base/jsonrecord/conventional.h"

#include <charconv>
#include <cstdlib>

#include "base/jsonrecord/printable_run.h"

namespace jsonrecord {

void AppendShortestNumber(std::string& out, double value) {
  // Also true for -0.0, whose sign to_chars would write.
  if (value == 0) {
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // The shortest round-trip digits as d.ddde±x, then laid out as the digit string and the
  // position of the decimal point.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view text(buffer, written.ptr - buffer);
  const size_t e = text.find('e');
  // The shortest form of a double has at most 17 digits, so 24 is enough.
  char digit_buffer[24];
  size_t digit_count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digit_buffer[digit_count++] = c;
  }
  const std::string_view digits(digit_buffer, digit_count);
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits * 10^n
  // With the digits 15, n = 4 gives 1500, n = 1 gives 1.5, n = -2 gives 0.0015 and n = 22 gives
  // 1.5e+21.
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits.substr(0, static_cast<size_t>(n)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
}

size_t DecodeUtf8(std::string_view text, uint32_t* rune) {
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t length;
  uint32_t value, min;
  // 0xC0 and 0xC1 could begin only overlong forms, and 0xF5 to 0xF7 only code points above
  // U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // `min` catches the other overlong forms: E0 80 AF has the right shape but decodes to 0x2F,
  // below 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *rune = value;
  return length;
}

void AppendConventionalString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Most text is bytes that stand for themselves, appended a run at a time.
    const size_t run = i + internal::PrintableRun</*kHtml=*/true>(text.substr(i));
    out.append(text.data() + i, run - i);
    i = run;
    // The run may have reached the end, leaving no byte to examine.
    if (i >= text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t length = DecodeUtf8(text.substr(i), &rune);
    if (length == 0) {
      // Only the first byte is consumed and decoding resumes at the next, so E2 82 at the end of
      // the text gives two replacements.
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  // Empty text never enters the loop and is valid.
  while (i < text.size()) {
    uint32_t rune;
    const size_t length = DecodeUtf8(text.substr(i), &rune);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace jsonrecord
