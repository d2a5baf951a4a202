#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_IF_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_IF_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdavgateway {

// One condition of an If header list: a state token in angle brackets or, with `etag`, an entity
// tag in square brackets; `negated` when "Not" came before it.
struct DavCondition {
  std::string value;
  bool etag = false;
  bool negated = false;
  friend bool operator==(const DavCondition&, const DavCondition&) = default;
};

// The lists of one resource tag; the tag is empty for the untagged form.
struct DavIfGroup {
  std::string tag;
  std::vector<std::vector<DavCondition>> lists;
  friend bool operator==(const DavIfGroup&, const DavIfGroup&) = default;
};

// The groups of an If header in header order, or nothing when it is refused (over 8,192 bytes,
// over 64 conditions, an empty list, anything outside the grammar).
std::optional<std::vector<DavIfGroup>> parseDAVIf(std::string_view header);

// The lease time a Timeout header asks for: absent or empty 600 s, the first "Infinite" or
// "Second-N" (N 1..4,294,967,295) capped at 600 s; nothing when no part is either.
std::optional<std::chrono::seconds> lockTimeout(std::optional<std::string_view> header);

inline constexpr std::chrono::seconds kMaxLease{600};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_IF_H_
