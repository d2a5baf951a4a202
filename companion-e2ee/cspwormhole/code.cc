/*
 * Turns the short code a person types into the Magic Wormhole code that both sides use. The text
 * is trimmed, lower-cased and split at "-"; the three words are then read as digits of one number
 * whose base is the size of the usable word list, and that number's five low bytes are written out
 * as PGP words. The word list is parsed once, on first use, and shared by every later call. The
 * recognisers here test only the form of Mobile codes and passwords and expand nothing.
 */
#include "companion-e2ee/cspwormhole/code.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "stream-tools/wormhole/words.h"

namespace cspwormhole {
namespace {

constexpr size_t kMaxDisplayCode = 80;

// A fixed ASCII set, so the result does not depend on the process locale as that of std::isspace
// does.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives at least one part, and keeps empty ones: "7-a--b" gives "7", "a", "" and "b". The parts
// point into `s`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

struct Words {
  std::vector<std::string_view> list;
  std::unordered_map<std::string_view, uint64_t> index;
};

const Words& words() {
  static const Words* words = [] {
    auto* w = new Words;
    for (std::string_view line : split(displayWordText(), '\n')) {
      line = trimSpace(line);
      // Words with anything but ASCII letters are dropped. A word such as "drop-down" would be cut
      // in two by the split at "-". Dropping a line moves the index of every word after it, so
      // this filter is part of the code format.
      if (line.empty() || !std::all_of(line.begin(), line.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          })) {
        continue;
      }
      w->index.emplace(line, w->list.size());
      w->list.push_back(line);
    }
    return w;
  }();
  return *words;
}

std::optional<uint64_t> indexOf(std::string_view word) {
  const Words& w = words();
  auto found = w.index.find(word);
  if (found == w.index.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const std::vector<std::string_view>& usableMobileWords() { return words().list; }

bool numericNameplate(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 so far, a 5 still fits and
    // gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

base::Result<std::string> expandCode(std::string_view code) {
  std::string normal = lower(trimSpace(code));
  std::vector<std::string_view> parts = split(normal, '-');
  if (parts.size() != 4 || !numericNameplate(parts[0]) ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return base::Fail(ErrCodeFormat);
  }
  const uint64_t base = usableMobileWords().size();
  uint64_t n = 0;
  for (size_t i = 1; i < 4; ++i) {
    std::optional<uint64_t> index = indexOf(parts[i]);
    if (!index) return base::Fail(ErrUnknownWord);
    // With 7,772 words the largest number is 7,772^3 - 1 = 469,459,763,647, below 2^40, so the
    // five bytes written below lose nothing.
    n = n * base + *index;
  }
  std::string out(parts[0]);
  for (int word = 0; word < 5; ++word) {
    // Highest byte first: the number 1 gives the bytes 0, 0, 0, 0, 1.
    auto byte = static_cast<uint8_t>(n >> (8 * (4 - word)));
    const wormhole::WordPair& pair = wormhole::WordsFor(byte);
    out += '-';
    out += word % 2 == 0 ? pair.Odd : pair.Even;
  }
  return out;
}

bool ValidDisplayCode(std::string_view code) {
  // The length is that of the text as typed, before trimming, so surrounding spaces count.
  return !code.empty() && code.size() <= kMaxDisplayCode && expandCode(code).has_value();
}

bool IsMobileCode(std::string_view code) {
  std::string normal = lower(trimSpace(code));
  std::vector<std::string_view> parts = split(normal, '-');
  // Taking off one "0" must leave a valid nameplate: "00" leaves "0" and passes, "007" leaves "07"
  // and fails.
  return parts.size() == 4 && parts[0].size() >= 2 && parts[0][0] == '0' &&
         numericNameplate(parts[0].substr(1));
}

bool IsMobileStylePassword(base::ByteSpan password) {
  if (password.size() < 9 || password.size() > 64) return false;
  std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  std::vector<std::string_view> parts = split(text, '-');
  // The count of parts comes first because the tests after it index into `parts`. Nothing is
  // trimmed or lower-cased here, so "Abacus-123-zoom" fails.
  return parts.size() == 3 && parts[1].size() == 3 &&
         std::all_of(parts[1].begin(), parts[1].end(),
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         indexOf(parts[0]).has_value() && indexOf(parts[2]).has_value();
}

}  // namespace cspwormhole
