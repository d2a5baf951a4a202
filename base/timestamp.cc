#include "base/timestamp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Digits at `text[at..at+n)` as a number, or -1.
int digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Timestamp Timestamp::Of(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t seconds = floorDiv(ns, 1000000000);
  return Timestamp{seconds, static_cast<int32_t>(ns - seconds * 1000000000), 0};
}

std::strong_ordering Timestamp::Compare(const Timestamp& other) const {
  if (seconds != other.seconds) return seconds <=> other.seconds;
  return nanoseconds <=> other.nanoseconds;
}

std::string FormatTimestamp(const Timestamp& t) {
  using namespace std::chrono;
  int64_t local = t.seconds + t.offset;
  int64_t day = floorDiv(local, kDay);
  int64_t in_day = local - day * kDay;
  year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  std::string out = buf;
  if (t.nanoseconds != 0) {
    std::snprintf(buf, sizeof(buf), ".%09d", t.nanoseconds);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (t.offset / 60 == 0) return out + "Z";
  int minutes = t.offset / 60;
  std::snprintf(buf, sizeof(buf), "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                std::abs(minutes) % 60);
  return out + buf;
}

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (text.size() < 20 || y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  size_t at = 19;
  int32_t nanos = 0;
  if (text[at] == '.') {
    size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return std::nullopt;
    nanos = digits(text, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 ||
        om < 0 || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t local = int64_t{sys_days{ymd}.time_since_epoch().count()} * kDay + h * 3600 + mi * 60 + s;
  return Timestamp{local - offset, nanos, offset};
}

}  // namespace base
