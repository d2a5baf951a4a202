#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_RELATIVE_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_RELATIVE_H_

#include <optional>
#include <string>
#include <string_view>

namespace webdavgateway {

// The one path cleaner of the gateway: a request path becomes its share-relative form ("." for
// the root), or nothing when it holds a NUL byte, an empty element, "." or "..". Nothing here
// resolves ".." because a client must never reach outside what it named.
std::optional<std::string> relative(std::string_view name);

// The share-relative path of `name` inside the folder `dir` ("." for the root).
std::string JoinRelative(std::string_view dir, std::string_view name);

// Percent-decodes; nothing for a broken escape.
std::optional<std::string> PercentDecode(std::string_view in);
// `segment` percent-escaped as one URL path segment.
std::string EscapeSegment(std::string_view segment);
// A share or URL path with each element escaped as one URL path segment.
std::string EscapePath(std::string_view path);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_RELATIVE_H_
