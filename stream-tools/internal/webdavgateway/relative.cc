/*
 * Checks, decodes, joins and escapes the slash-separated paths that travel between URLs and the
 * share. A request path is percent-decoded first and then cleaned by relative(), while names go
 * back into URLs through EscapeSegment. The functions keep no state and return new strings, so
 * results do not depend on the life of the input.
 */
#include "stream-tools/internal/webdavgateway/relative.h"

namespace webdavgateway {

// One leading and one trailing slash are dropped before the elements are checked: "/a/b/" gives
// "a/b", while "/a//b" fails on its empty element.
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

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 index kHex within 0 to 15: 0xC3 becomes %C3.
  for (unsigned char c : segment) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                 c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
                 c == ';' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: "%4" fails here, while "%41" has i + 2 = 2 below size 3 and gives
    // "A".
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex(in[i + 1]);
    int lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string JoinRelative(std::string_view dir, std::string_view name) {
  // Joining to the root adds no "./", so the result keeps the form relative() gives.
  if (dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += EscapeSegment(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    // Slashes are copied unescaped, so "a b/c" becomes "a%20b/c".
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace webdavgateway
