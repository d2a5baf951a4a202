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

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_RELATIVE_H_
