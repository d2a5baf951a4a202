#include "base/jsonrecord/source.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace jsonrecord::internal {
namespace {

// Deeper values are left unplaced (and read as their compact text) rather than followed on the
// stack; the strict reader never gets there.
constexpr size_t kMaxPlacedDepth = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void Source::SkipSpace(size_t& pos) const {
  while (pos < text_.size() && IsSpace(text_[pos])) ++pos;
}

// The end of the value that starts at `pos`. The text parsed, so it is well formed up to the end
// of the first value; the bounds checks only keep a mistake from reading past it.
size_t Source::SkipValue(size_t pos) const {
  size_t depth = 0;
  while (pos < text_.size()) {
    const char c = text_[pos];
    if (c == '"') {
      ++pos;
      while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
      ++pos;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return pos;
      --depth;
      ++pos;
    } else if (depth == 0 && (c == ',' || c == ':' || IsSpace(c))) {
      return pos;
    } else {
      ++pos;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return std::min(pos, text_.size());
  }
  return text_.size();
}

void Source::Place(const Tree& node, size_t& pos, size_t depth) const {
  SkipSpace(pos);
  const size_t begin = pos;
  if (depth > kMaxPlacedDepth) {
    pos = SkipValue(pos);
    return;
  }
  if (node.is_object() && pos < text_.size() && text_[pos] == '{') {
    ++pos;
    // Each member is placed where it stands, in one pass over the text. Of a name that occurs
    // twice the tree holds the last value, and the last placing is the one that stays.
    while (true) {
      SkipSpace(pos);
      if (pos >= text_.size() || text_[pos] == '}') break;
      const size_t name_end = SkipValue(pos);
      const std::string_view token = text_.substr(pos, name_end - pos);
      std::string name;
      if (token.find('\\') == std::string_view::npos && token.size() >= 2) {
        name = token.substr(1, token.size() - 2);
      } else {
        try {
          name = Tree::parse(token).get<std::string>();
        } catch (const std::exception&) {
          break;
        }
      }
      pos = name_end;
      SkipSpace(pos);
      ++pos;  // ':'
      SkipSpace(pos);
      if (const auto child = node.find(name); child != node.end()) {
        Place(*child, pos, depth + 1);
      } else {
        pos = SkipValue(pos);
      }
      SkipSpace(pos);
      if (pos < text_.size() && text_[pos] == ',') ++pos;
    }
    ++pos;  // '}'
  } else if (node.is_array() && pos < text_.size() && text_[pos] == '[') {
    ++pos;
    for (size_t i = 0;; ++i) {
      SkipSpace(pos);
      if (pos >= text_.size() || text_[pos] == ']') break;
      if (i < node.size()) {
        Place(node[i], pos, depth + 1);
      } else {
        pos = SkipValue(pos);
      }
      SkipSpace(pos);
      if (pos < text_.size() && text_[pos] == ',') ++pos;
    }
    ++pos;  // ']'
  } else {
    pos = SkipValue(pos);
  }
  pos = std::min(pos, text_.size());
  spans_.emplace_back(&node, text_.substr(begin, pos - begin));
}

// Pre-order, as the reader went; the reader noted as many texts as the tree has values.
void Source::Assign(const Tree& node, size_t& next) const {
  if (next >= preorder_.size()) return;
  spans_.emplace_back(&node, preorder_[next++]);
  if (node.is_structured()) {
    for (const Tree& child : node) Assign(child, next);
  }
}

std::optional<std::string_view> Source::Span(const Tree* node) const {
  if (!placed_) {
    placed_ = true;
    if (!preorder_.empty()) {
      spans_.reserve(preorder_.size());
      size_t next = 0;
      Assign(*root_, next);
    } else {
      size_t pos = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
      Place(*root_, pos, 0);
    }
    // A name that occurs twice is placed twice; the last placing, further on in the text, is the
    // one that counts and sorts last.
    std::sort(spans_.begin(), spans_.end(), [](const auto& a, const auto& b) {
      const std::less<const void*> before;
      if (a.first != b.first) return before(a.first, b.first);
      return before(a.second.data(), b.second.data());
    });
  }
  const auto after = std::upper_bound(
      spans_.begin(), spans_.end(), node,
      [](const Tree* wanted, const auto& span) { return std::less()(wanted, span.first); });
  if (after == spans_.begin() || (after - 1)->first != node) return std::nullopt;
  return (after - 1)->second;
}

}  // namespace jsonrecord::internal
