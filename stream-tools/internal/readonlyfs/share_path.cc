/*
 * Splits a share path into checked elements, or gives nothing at the first broken rule.
 */
#include "stream-tools/internal/readonlyfs/share_path.h"

namespace readonlyfs {

std::optional<std::vector<std::string>> SplitSharePath(std::string_view path, PathRules rules) {
  if (path == ".") {
    if (!rules.root_allowed) return std::nullopt;
    return std::vector<std::string>{};
  }
  if (path.empty() || path.size() > kMaxPathBytes) return std::nullopt;
  // The explicit length 2 keeps the zero byte in the set; a plain literal would end there.
  if (path.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> elements;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, doubled or trailing slash yields an empty element: "docs/" splits into "docs" and
    // "".
    if (element.empty() || element.size() > kMaxNameBytes || element == "." || element == "..") {
      return std::nullopt;
    }
    elements.emplace_back(element);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return elements;
}

}  // namespace readonlyfs
