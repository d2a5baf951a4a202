#include "companion-e2ee/linkapi/records.h"

#include <chrono>
#include <utility>

#include "base/jsonrecord/tree.h"

namespace linkapi {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `width` decimal digits of `value`, zeros in front.
void AppendDigits(std::string& out, int64_t value, size_t width) {
  char digits[20];
  for (size_t i = width; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, width);
}

// Written digit by digit: results are dated on every call, and a formatter would cost more than
// the rest of the stamp.
std::string Format(WallTime t, bool fraction) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> clock{t - day};
  // A wall time holds the years 1677 to 2262, so the year always has four digits.
  const int year = static_cast<int>(ymd.year());
  std::string out;
  out.reserve(31);
  AppendDigits(out, year, 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, clock.hours().count(), 2);
  out += ':';
  AppendDigits(out, clock.minutes().count(), 2);
  out += ':';
  AppendDigits(out, clock.seconds().count(), 2);
  int64_t ns = clock.subseconds().count();
  if (fraction && ns != 0) {
    size_t width = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    out += '.';
    AppendDigits(out, ns, width);
  }
  out += 'Z';
  return out;
}

}  // namespace

Result Failed(std::string request_id, std::string_view code, std::string_view message,
              bool retryable, std::string_view effect) {
  Result result{.request_id = std::move(request_id), .state = std::string(kStateFailed)};
  result.error = APIError{.code = std::string(code),
                          .message = std::string(message),
                          .retryable = retryable,
                          .effect = std::string(effect)};
  return result;
}

Result Failed(std::string request_id, const ErrorRow& row) {
  return Failed(std::move(request_id), row.code, row.message, row.retryable, row.effect);
}

base::Result<Call> ReadCall(std::string_view json) {
  Call call;
  TW_RETURN_IF_ERROR(jsonrecord::ReadLenient(json, call));
  return call;
}

std::string WriteResult(const Result& result) {
  if (!result.context || !result.context->input || !result.context->input->empty()) {
    return jsonrecord::WriteConventional(result);
  }
  Result copy = result;
  copy.context->input.reset();
  return jsonrecord::WriteConventional(copy);
}

std::string WriteContextDelta(const ContextDelta& delta) {
  if (!delta.input || !delta.input->empty()) return jsonrecord::WriteConventional(delta);
  ContextDelta copy = delta;
  copy.input.reset();
  return jsonrecord::WriteConventional(copy);
}

std::string FormatTime(WallTime t) { return Format(t, /*fraction=*/true); }
std::string FormatTimeSeconds(WallTime t) { return Format(t, /*fraction=*/false); }

std::optional<WallTime> ParseTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  const auto hour = Digits(text, 11, 2);
  const auto minute = Digits(text, 14, 2);
  const auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t fraction = 0;
  if (text[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits == 9) return std::nullopt;
      fraction = fraction * 10 + (text[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) fraction *= 10;
  }
  int64_t offset_minutes = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zone_hour = Digits(zone, 1, 2);
    const auto zone_minute = Digits(zone, 4, 2);
    if (!zone_hour || !zone_minute || *zone_hour > 23 || *zone_minute > 59) return std::nullopt;
    offset_minutes = (*zone_hour * 60 + *zone_minute) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // A wall time holds about 292 years either side of 1970.
  if (*year < 1678 || *year > 2261) return std::nullopt;
  const WallTime midnight = std::chrono::sys_days(ymd);
  return midnight + std::chrono::hours(*hour) + std::chrono::minutes(*minute - offset_minutes) +
         std::chrono::seconds(*second) + nanoseconds(fraction);
}

bool ValidJSON(std::string_view text) {
  // Checked without following deep nesting on the stack.
  return jsonrecord::IsOneValue(text);
}

}  // namespace linkapi
