/*
 * Turns instants into text and back while keeping the zone offset they were written in. ParseTime
 * checks fixed character positions, then ranges, then the tail, and computes the instant by pure
 * arithmetic, without the C library's zone data. Only the local-time constructors consult the
 * system zone.
 */
#include "stream-tools/internal/fileservice/time.h"

#include <time.h>

#include "stream-tools/internal/readonlyfs/entry.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace fileservice {
namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01 this
  // gives year 1969, era 4, year-of-era 369, day-of-year 306 and day-of-era 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digits(std::string_view text, size_t pos, size_t count, int64_t* out) {
  if (pos + count > text.size()) return false;
  int64_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// The month must already be 1 to 12, since it indexes the table; ParseTime tests it first.
int DaysInMonth(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Time NowLocal() {
  auto ns = continuous::SystemWallClock().Now().time_since_epoch().count();
  return Time::Local(ns / 1'000'000'000, ns % 1'000'000'000);
}

Time Time::Local(int64_t seconds, int64_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  // A year that does not fit struct tm makes the conversion fail; the instant is then kept with
  // offset 0.
  if (localtime_r(&t, &local) == nullptr) return Utc(seconds, nanoseconds);
  return Time{seconds, nanoseconds, local.tm_gmtoff};
}

std::string FormatTime(const Time& time) {
  return readonlyfs::FormatTimeAt(readonlyfs::Timestamp{time.seconds, time.nanoseconds},
                                  static_cast<long>(time.offset));
}

std::optional<Time> ParseTime(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit counts hundreds of millions, so ".5" gives 500,000,000. After nine digits
    // the scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The fields are read as if in UTC, then the offset is taken off: 02:00:00+02:00 on 1970-01-01
  // is 7200 - 7200 = 0.
  const int64_t wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{wall - offset, nanos, offset};
}

}  // namespace fileservice
