#include "companion-e2ee/linkapi/arguments.h"

#include <cmath>
#include <optional>

namespace linkapi {
namespace {

using json = jsonrecord::SortedTree;

// Every number becomes the double it reads as; one that is whole and fits a signed 64-bit
// integer is kept as that integer, so that it is written without a fraction.
void Normalise(json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    if (std::floor(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      value = static_cast<int64_t>(number);
    } else {
      value = number;
    }
  } else if (value.is_structured()) {
    for (json& element : value) Normalise(element);
  }
}

// Objects and arrays nested deeper than this are refused before they are decoded, so that
// walking a decoded value can never exhaust the stack.
constexpr size_t kMaxNesting = 10000;

bool NestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<json> Parse(std::string_view text) {
  // The quick reader keeps to a small depth of its own and declines what goes deeper.
  std::optional<json> plain = jsonrecord::ReadPlainSorted(text);
  if (!plain && !NestingWithin(text, kMaxNesting)) return std::nullopt;
  json value = plain ? std::move(*plain)
                     : json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  Normalise(value);
  return value;
}

}  // namespace

json ReadArgumentObject(std::string_view text) {
  std::optional<json> value = Parse(text);
  if (!value || !value->is_object()) return json::object();
  return std::move(*value);
}

bool ReadsAsObject(std::string_view text) {
  std::optional<json> value = Parse(text);
  return value && value->is_object();
}

std::string WriteArgumentObject(const json& object) {
  return jsonrecord::EncodeConventional(object);
}

bool DeepEqualJSON(std::string_view a, std::string_view b) {
  std::optional<json> left = Parse(a);
  std::optional<json> right = Parse(b);
  return left && right && *left == *right;
}

}  // namespace linkapi
