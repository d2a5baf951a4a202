/*
 * Brings number text into one normal form of sign, stripped digits and power of ten, so that 1.50
 * and 15e-1 end up with the same fields. Parse builds that form; the ordering and the two range
 * checks work on it without rounding. The limits are themselves parsed once, on first use.
 */
#include "companion-e2ee/agentapi/decimal.h"

#include <algorithm>

namespace agentapi {
namespace {

// Exponents are kept well inside int64 so that adding a digit count never overflows; every value
// this far out is refused as no finite double long before it is compared.
constexpr int64_t kExponentBound = int64_t{1} << 60;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const Decimal& LargestDouble() {
  static const Decimal value = *Decimal::Parse("1.7976931348623157e308");
  return value;
}

const Decimal& LargestSafeInteger() {
  static const Decimal value = *Decimal::Parse("9007199254740991");
  return value;
}

}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  Decimal out;
  if (i < text.size() && text[i] == '-') {
    out.negative_ = true;
    ++i;
  }
  const size_t int_begin = i;
  // A leading zero ends the integer part, so in 012 the rest stays unread and the final length
  // check refuses it.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i == int_begin) return std::nullopt;
  std::string digits(text.substr(int_begin, i - int_begin));
  int64_t exponent = 0;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_begin = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == frac_begin) return std::nullopt;
    digits.append(text.substr(frac_begin, i - frac_begin));
    exponent -= static_cast<int64_t>(i - frac_begin);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const size_t exp_begin = i;
    int64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
      // Once past a tenth of the bound the value sticks at the bound, so an exponent of any length
      // can't overflow.
      value = value <= kExponentBound / 10 ? value * 10 + (text[i] - '0') : kExponentBound;
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    exponent += exp_negative ? -value : value;
  }
  if (i != text.size()) return std::nullopt;

  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, of either sign
  const size_t last = digits.find_last_not_of('0');
  // Stripped trailing zeros move into the exponent: 1.50e2 gives digits 150 and exponent 0, then
  // 15 and 1.
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  out.digits_ = digits.substr(first, last - first + 1);
  out.exponent_ = std::clamp(exponent, -kExponentBound, kExponentBound);
  return out;
}

std::strong_ordering Decimal::CompareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return !a.IsZero() <=> !b.IsZero();
  // The place of the leading digit decides first; equal places compare digit by digit.
  const int64_t a_place = a.exponent_ + static_cast<int64_t>(a.digits_.size());
  const int64_t b_place = b.exponent_ + static_cast<int64_t>(b.digits_.size());
  // 1200 is 12 with exponent 2, place 4; 999 has place 3 and is smaller, although its digits sort
  // higher.
  if (a_place != b_place) return a_place <=> b_place;
  // Text order is numeric order here, because missing digits count as zeros: 5 sorts before 51, as
  // 5 is below 5.1.
  const int order = a.digits_.compare(b.digits_);
  return order <=> 0;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_ && !(a.IsZero() && b.IsZero())) {
    return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::strong_ordering magnitude = Decimal::CompareMagnitude(a, b);
  // Between negatives the larger magnitude is the smaller number, so the result is reversed.
  return a.negative_ ? 0 <=> magnitude : magnitude;
}

bool Decimal::FitsDouble() const { return CompareMagnitude(*this, LargestDouble()) <= 0; }

// Only the magnitude is tested, so 0.5 passes too; IsWhole answers the other half.
bool Decimal::FitsSafeInteger() const { return CompareMagnitude(*this, LargestSafeInteger()) <= 0; }

}  // namespace agentapi
