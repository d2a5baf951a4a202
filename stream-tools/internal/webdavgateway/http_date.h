#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_HTTP_DATE_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_HTTP_DATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream-tools/internal/readonlyfs/entry.h"

namespace webdavgateway {

// The fixed GMT form of HTTP, whole seconds; the zero time when none is known.
std::string HttpDate(const std::optional<readonlyfs::Timestamp>& time);
// Seconds since the epoch of an HTTP date in any of the three forms HTTP/1.1 allows (fixed GMT,
// RFC 850, asctime), the first that fits; nothing when none fits.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_HTTP_DATE_H_
