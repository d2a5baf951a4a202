/*
 * Turns the text of range and length headers into numbers for two kinds of caller. The diagnostic
 * functions report one range or length and use -1 for whatever they cannot read. ParseRange
 * produces the ranges to serve, already cut to the size of the representation. All of them rely on
 * one strict decimal reader, so signs, inner blanks and overflowing numbers are refused alike.
 */
#include "stream-tools/internal/webdavgateway/numeric_range.h"

#include <charconv>
#include <limits>

namespace webdavgateway {
namespace {

// A base-10 number of digits only (no sign, no blanks).
std::optional<int64_t> Decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reports a number beyond int64_t as an error, so "99999999999999999999" gives
  // nothing rather than a wrapped value.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr size_t kMaxRanges = 16;

}  // namespace

NumericRange diagnosticNumericRange(std::string_view value, std::string_view prefix) {
  const NumericRange unusable;
  if (!value.starts_with(prefix) || value.find(',') != std::string_view::npos) return unusable;
  std::string_view rest = value.substr(prefix.size());
  std::string_view range = rest;
  std::optional<std::string_view> total;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    range = rest.substr(0, slash);
    total = rest.substr(slash + 1);
  }
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return unusable;
  // A suffix form such as "-500" has no start and is therefore unusable here, unlike in
  // ParseRange.
  std::optional<int64_t> start = Decimal(range.substr(0, dash));
  if (!start) return unusable;
  NumericRange out;
  out.start = *start;
  std::string_view end_text = range.substr(dash + 1);
  if (!end_text.empty()) {
    std::optional<int64_t> end = Decimal(end_text);
    if (!end || *end < *start) return unusable;
    out.end = *end;
  }
  // A total of "*" means unknown and stays -1, while any other text that is not a number spoils
  // the whole result.
  if (total && *total != "*") {
    std::optional<int64_t> t = Decimal(*total);
    if (!t) return unusable;
    out.total = *t;
  }
  return out;
}

int64_t diagnosticContentLength(std::string_view value) {
  // The largest int64_t has 19 digits. A 19-digit value can still overflow, which Decimal catches.
  if (value.empty() || value.size() >= 20) return -1;
  return Decimal(value).value_or(-1);
}

RangeRequest ParseRange(std::string_view value, int64_t size) {
  RangeRequest ignore;
  value = TrimBlanks(value);
  if (!value.starts_with("bytes=")) return ignore;
  std::string_view rest = value.substr(6);
  RangeRequest out;
  size_t specs = 0;
  bool any_valid = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec =
        TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(0, comma));
    // Empty list elements are skipped and do not count towards the limit.
    if (!spec.empty()) {
      if (++specs > kMaxRanges) return ignore;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return ignore;
      std::string_view a = spec.substr(0, dash);
      std::string_view b = spec.substr(dash + 1);
      if (a.empty()) {
        std::optional<int64_t> suffix = Decimal(b);
        if (!suffix) return ignore;
        any_valid = true;
        // With size 500, "-50" gives 450-499 and "-900" is cut to 0-499. "-0" is valid but selects
        // nothing, so alone it ends as unsatisfiable.
        if (*suffix > 0 && size > 0) {
          int64_t len = std::min(*suffix, size);
          out.ranges.push_back({size - len, size - 1});
        }
      } else {
        std::optional<int64_t> first = Decimal(a);
        if (!first) return ignore;
        // An open end is the largest value, which the min below cuts to the last byte: "100-" of
        // 500 bytes gives 100-499.
        int64_t last = std::numeric_limits<int64_t>::max();
        if (!b.empty()) {
          std::optional<int64_t> l = Decimal(b);
          if (!l || *l < *first) return ignore;
          last = *l;
        }
        any_valid = true;
        // A range starting at or past the end is dropped without spoiling the others; with size 0
        // this drops every such range.
        if (*first < size) out.ranges.push_back({*first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Separates "bytes=", which names no range and is ignored, from valid ranges that all miss the
  // representation.
  if (!any_valid) return ignore;
  out.kind = out.ranges.empty() ? RangeRequest::Kind::kUnsatisfiable : RangeRequest::Kind::kRanges;
  return out;
}

}  // namespace webdavgateway
