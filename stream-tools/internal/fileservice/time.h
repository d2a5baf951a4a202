#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_TIME_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fileservice {

// A point in time as a record carries it: the instant and the zone offset it is written in, so
// that a record decoded on one side is written again byte for byte alike. The default value is
// the unset time, the first instant of year 1 in UTC.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int64_t nanoseconds = 0;         // 0 to 999,999,999
  int64_t offset = 0;              // seconds east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanoseconds == 0; }
  // The instant in the local time zone, as a local file's times are expressed.
  static Time Local(int64_t seconds, int64_t nanoseconds);
  static Time Utc(int64_t seconds, int64_t nanoseconds) { return Time{seconds, nanoseconds, 0}; }

  friend bool operator==(const Time&, const Time&) = default;
};

// The present instant of the system's wall clock, in the local time zone.
Time NowLocal();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the zone offset, "Z" for
// UTC; an offset with seconds is written to the minute.
std::string FormatTime(const Time& time);

// The strict RFC 3339 form: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits
// (digits past the ninth are cut), then "Z" or "+HH:MM"/"-HH:MM". Null for anything else.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_TIME_H_
