#ifndef COMPANION_E2EE_AGENTAPI_DECIMAL_H_
#define COMPANION_E2EE_AGENTAPI_DECIMAL_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agentapi {

// A JSON number as an exact rational: sign, significant digits and a power of ten. Bounds and
// equality in the agent schemas are decided on this form, so that 2^53 + 1 and 1.0000000000000001
// never round to a neighbour the way a double would.
class Decimal {
 public:
  // The number a JSON number text stands for; none for text outside the JSON number grammar.
  static std::optional<Decimal> Parse(std::string_view text);

  bool IsZero() const { return digits_.empty(); }
  // Whether the value is an integer (5, 5.0 and 5e0 are).
  bool IsWhole() const { return digits_.empty() || exponent_ >= 0; }
  // Whether the magnitude is at most the largest finite IEEE 754 double, 1.7976931348623157e308.
  bool FitsDouble() const;
  // Whether the value lies within +-(2^53 - 1), the integers every I-JSON peer holds exactly.
  bool FitsSafeInteger() const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) = default;

 private:
  static std::strong_ordering CompareMagnitude(const Decimal& a, const Decimal& b);

  bool negative_ = false;
  // Significant digits without leading or trailing zeros; empty for zero.
  std::string digits_;
  // value = digits_ * 10^exponent_; saturated far beyond any finite double.
  int64_t exponent_ = 0;
};

}  // namespace agentapi

#endif  // COMPANION_E2EE_AGENTAPI_DECIMAL_H_
