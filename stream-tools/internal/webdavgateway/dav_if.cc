/*
 * Parses the If and Timeout request headers without looking at locks or files. parseDAVIf drives a
 * Scanner once over the text and gives up at the first thing it cannot read, while lockTimeout
 * skips parts it does not know and takes the first usable one.
 */
#include "stream-tools/internal/webdavgateway/dav_if.h"

#include <cstdint>

namespace webdavgateway {
namespace {

constexpr size_t kMaxHeader = 8192;
constexpr int kMaxConditions = 64;

bool White(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A cursor over the header text. It keeps a view, so the header must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end equals none of the brackets the parser looks for, so callers may peek
  // without a check.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void SkipWhite() {
    while (!AtEnd() && White(text_[pos_])) ++pos_;
  }
  // A bracketed item: `open`, at least one character (none below 0x20), the first `close`.
  std::optional<std::string> Bracketed(char open, char close) {
    if (Peek() != open) return std::nullopt;
    size_t start = ++pos_;
    while (!AtEnd() && text_[pos_] != close) {
      if (static_cast<unsigned char>(text_[pos_]) < 0x20) return std::nullopt;
      ++pos_;
    }
    // Refuses an item that is never closed and one that is empty.
    if (AtEnd() || pos_ == start) return std::nullopt;
    std::string value(text_.substr(start, pos_ - start));
    ++pos_;
    return value;
  }
  // White space must follow "Not"; otherwise nothing is consumed and the caller fails at the "N",
  // where it expects a bracket.
  bool TakeNot() {
    if (text_.substr(pos_, 3) != "Not") return false;
    if (pos_ + 3 >= text_.size() || !White(text_[pos_ + 3])) return false;
    pos_ += 3;
    SkipWhite();
    return true;
  }
  void Take() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<DavIfGroup>> parseDAVIf(std::string_view header) {
  std::vector<DavIfGroup> groups;
  if (header.empty()) return groups;
  if (header.size() > kMaxHeader) return std::nullopt;
  Scanner s(header);
  s.SkipWhite();
  // The first character settles the form for the whole header: each group needs a tag, or none may
  // have one.
  const bool tagged = s.Peek() == '<';
  int conditions = 0;
  while (!s.AtEnd()) {
    DavIfGroup group;
    if (tagged) {
      std::optional<std::string> tag = s.Bracketed('<', '>');
      if (!tag) return std::nullopt;
      group.tag = std::move(*tag);
      s.SkipWhite();
    }
    while (s.Peek() == '(') {
      s.Take();
      s.SkipWhite();
      std::vector<DavCondition> list;
      while (s.Peek() != ')') {
        // Without this check a list that is never closed would be reported only through a failed
        // item.
        if (s.AtEnd()) return std::nullopt;
        DavCondition c;
        c.negated = s.TakeNot();
        std::optional<std::string> value;
        if (s.Peek() == '[') {
          c.etag = true;
          value = s.Bracketed('[', ']');
        } else {
          value = s.Bracketed('<', '>');
        }
        if (!value) return std::nullopt;
        c.value = std::move(*value);
        // Counts over all groups and lists, not per list.
        if (++conditions > kMaxConditions) return std::nullopt;
        list.push_back(std::move(c));
        s.SkipWhite();
      }
      if (list.empty()) return std::nullopt;
      s.Take();
      s.SkipWhite();
      group.lists.push_back(std::move(list));
    }
    if (group.lists.empty()) return std::nullopt;
    groups.push_back(std::move(group));
    // The loop above took every untagged list, so leftover text is a tag or a stray character.
    if (!tagged && !s.AtEnd()) return std::nullopt;
  }
  return groups;
}

std::optional<std::chrono::seconds> lockTimeout(std::optional<std::string_view> header) {
  if (!header || header->empty()) return kMaxLease;
  std::string_view rest = *header;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && White(part.front())) part.remove_prefix(1);
    while (!part.empty() && White(part.back())) part.remove_suffix(1);
    if (part == "Infinite") return kMaxLease;
    // One to ten digits after the seven characters of "Second-", so `n` cannot overflow before its
    // range is checked.
    if (part.starts_with("Second-") && part.size() > 7 && part.size() <= 17) {
      uint64_t n = 0;
      bool digits = true;
      for (char c : part.substr(7)) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      // A part out of range is skipped: "Second-0, Second-30" gives 30 s.
      if (digits && n >= 1 && n <= 4294967295ull) {
        return std::min(std::chrono::seconds(n), kMaxLease);
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace webdavgateway
