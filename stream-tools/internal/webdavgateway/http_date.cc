/*
 * Converts between timestamps and HTTP date text through the C library's UTC calls, so the
 * process's time zone plays no part.
 */
#include "stream-tools/internal/webdavgateway/http_date.h"

#include <time.h>

namespace webdavgateway {

std::string HttpDate(const std::optional<readonlyfs::Timestamp>& t) {
  time_t secs = t ? static_cast<time_t>(t->seconds) : 0;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  std::string s(text);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), form, &tm);
    // The whole text must be used up: a form that fits only the beginning is passed over and the
    // next one tried.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace webdavgateway
