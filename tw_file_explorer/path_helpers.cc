/*
 * Works on path text alone, without touching the file system: it finds the tree root for a path,
 * lists the folders between the two and cuts a path back to its parent. treeAncestors() expects a
 * root of the kind treeRootFor() returns and tells Windows from POSIX by the backslash in it, not
 * by an operating-system name.
 */
#include "tw_file_explorer/path_helpers.h"

#include <cctype>

#include "tw_file_explorer/internal_text.h"

namespace tw_file_explorer {
namespace {

constexpr size_t kMaxTreeDepth = 64;

}  // namespace

bool beginsWithDrive(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

std::string treeRootFor(std::string_view path, std::string_view os,
                        const std::optional<std::string>& browserRoot) {
  if (path.empty()) return "";
  if (os == "shared") return browserRoot ? *browserRoot : "/shares";
  if (os != "windows") return "/";
  // An empty browserRoot compares unequal here, so a drive path then gets its own drive as root.
  if (browserRoot == kWindowsDrives && (path == kWindowsDrives || beginsWithDrive(path))) {
    return std::string(kWindowsDrives);
  }
  // Rebuilds the root with a backslash, so "c:/Users" gives "c:\" with the letter's case kept.
  if (beginsWithDrive(path)) return std::string(path.substr(0, 2)) + "\\";
  if (path.starts_with("\\\\")) {
    std::vector<std::string_view> parts;
    std::string_view rest = path.substr(2);
    while (true) {
      size_t cut = rest.find('\\');
      parts.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // Server and share together form the root: "\\srv\data\x" splits into srv, data and x and
    // gives "\\srv\data\". A server alone is not enough.
    if (parts.size() >= 2) {
      return "\\\\" + std::string(parts[0]) + "\\" + std::string(parts[1]) + "\\";
    }
    return "/";
  }
  return "/";
}

std::vector<std::string> treeAncestors(std::string_view root, std::string_view path) {
  if (root.empty()) return {};
  if (root == kWindowsDrives) {
    std::vector<std::string> out{std::string(root)};
    if (path != root && beginsWithDrive(path)) {
      // The drive becomes a root of its own below the overview, so the recursion goes one level
      // deep.
      auto below = treeAncestors(std::string(path.substr(0, 2)) + "\\", path);
      out.insert(out.end(), below.begin(), below.end());
    }
    return out;
  }
  const bool windows = root.find('\\') != std::string_view::npos;
  const char separator = windows ? '\\' : '/';
  const bool inside = windows ? detail::Lower(path).starts_with(detail::Lower(root)) : path.starts_with(root);
  // The chain grows from the root as it was spelled, so root "C:\" with path "c:\Windows" gives
  // "C:\Windows".
  std::vector<std::string> out{std::string(root)};
  if (!inside) return out;
  std::string_view rest = path.substr(root.size());
  size_t used = 0;
  while (!rest.empty() && used < kMaxTreeDepth) {
    size_t cut = rest.find(separator);
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // Skips doubled, leading and trailing separators: "//a///b/" yields "/a" and "/a/b". Skipped
    // parts do not count towards the depth limit.
    if (part.empty()) continue;
    std::string next = out.back();
    // A root such as "/" already ends with the separator; "/shares" does not.
    if (!next.ends_with(separator)) next += separator;
    next += part;
    out.push_back(std::move(next));
    ++used;
  }
  return out;
}

std::string parentOfPath(std::string_view path, std::string_view os) {
  const bool windows = os == "windows";
  const char separator = windows ? '\\' : '/';
  size_t last = path.rfind(separator);
  if (last == std::string_view::npos) return std::string(path);
  if (last == 0) return std::string(1, separator);
  // Keeps the backslash of a drive root: "C:\a.txt" gives "C:\", not "C:", and "C:\" is its own
  // parent.
  if (windows && last == 2 && path.size() >= 3) return std::string(path.substr(0, 3));
  return std::string(path.substr(0, last));
}

}  // namespace tw_file_explorer
