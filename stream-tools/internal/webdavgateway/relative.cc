#include "stream-tools/internal/webdavgateway/relative.h"

namespace webdavgateway {

std::optional<std::string> relative(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) return std::string(".");
  if (name.ends_with('/')) name.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view element = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

}  // namespace webdavgateway
