#ifndef BASE_TIMESTAMP_H_
#define BASE_TIMESTAMP_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An RFC 3339 time as a record carries it: the instant and the zone offset it was written in, so
// that a decoded record is written again byte for byte alike (records whose text is
// authenticated need that). The default value is the unset time, the first instant of year 1 in
// UTC.
struct Timestamp {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanoseconds = 0;         // 0 to 999,999,999
  int32_t offset = 0;              // seconds east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanoseconds == 0; }
  static Timestamp Of(std::chrono::sys_time<std::chrono::nanoseconds> t);
  Timestamp InUTC() const { return Timestamp{seconds, nanoseconds, 0}; }
  // Instants compare; the offset does not count.
  std::strong_ordering Compare(const Timestamp& other) const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for UTC.
std::string FormatTimestamp(const Timestamp& t);
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or "+HH:MM"/"-HH:MM".
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace base

#endif  // BASE_TIMESTAMP_H_
