/*
 * Reads JSON objects and arrays by recursive descent and declines, without saying why, whatever it
 * does not handle itself. PlainReader moves one cursor over the text: Root checks the start, Value
 * dispatches on the first character, and Object and Array come back to Value for what they
 * contain. One pass can build a tree, note the source text of values as spans, or, given no
 * output, only check. A Shape steers which object members are built, kept as text or skipped.
 * Declining is no verdict on the text, so IsOneValue then asks the library.
 */
#include "base/jsonrecord/plain.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "base/jsonrecord/conventional.h"
#include "base/jsonrecord/printable_run.h"

namespace jsonrecord::internal {
namespace {

// Deeper documents are left to the library, whose parser keeps its own stack; this one recurses.
constexpr size_t kMaxPlainDepth = 64;
// Whole numbers of at most this many digits fit 64 bits whatever they are.
constexpr size_t kMaxPlainDigits = 18;

bool IsPlainSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsPlainDigit(char c) { return c >= '0' && c <= '9'; }

int PlainHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPlainUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

template <typename TreeType>
class PlainReader {
 public:
  using Tree = TreeType;

  // Holds only views and pointers, so the text and `spans` must outlive the reader. A `max_depth`
  // of 0 means the built-in limit of 64, and a larger one is cut to it.
  PlainReader(std::string_view text, size_t max_depth, std::vector<std::string_view>* spans,
              bool fold = false, bool skip_unknown = false)
      : text_(text),
        max_depth_(max_depth == 0 || max_depth > kMaxPlainDepth ? kMaxPlainDepth : max_depth),
        spans_(spans),
        fold_(fold),
        skip_unknown_(skip_unknown) {}

  // Each returns false where the reader declines; `out` is then of no use. Without `out` the
  // text is only checked: no value is built, and a repeated name is no reason to decline.
  bool Root(Tree* out, bool whole, const Shape* shape = nullptr) {
    SkipSpace();
    // A scalar, a byte order mark or anything else unusual at the start is the library's.
    if (pos_ >= text_.size() || (text_[pos_] != '{' && text_[pos_] != '[')) return false;
    if (!Value(out, 0, shape)) return false;
    // Without `whole`, whatever follows the first value is neither read nor checked.
    if (!whole) return true;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsPlainSpace(text_[pos_])) ++pos_;
  }

  bool Value(Tree* out, size_t depth, const Shape* shape = nullptr) {
    const size_t begin = pos_;
    // The slot is taken before any child is read, so spans stand in document order with a
    // container ahead of its contents: [1,[2]] gives the whole text, 1, [2] and 2. It is kept as
    // an index because children may make the vector reallocate.
    size_t slot = 0;
    if (spans_ != nullptr) {
      slot = spans_->size();
      spans_->emplace_back();
    }
    if (pos_ >= text_.size()) return false;
    bool read = false;
    switch (text_[pos_]) {
      case '{':
        read = Object(out, depth + 1, shape);
        break;
      case '[':
        // An array gets no shape, so objects inside it are built in full, unknown members
        // included.
        read = Array(out, depth + 1);
        break;
      case '"': {
        std::string value;
        read = String(out != nullptr ? &value : nullptr);
        if (read && out != nullptr) *out = Tree(std::move(value));
        break;
      }
      case 't':
        read = Literal("true");
        if (read && out != nullptr) *out = Tree(true);
        break;
      case 'f':
        read = Literal("false");
        if (read && out != nullptr) *out = Tree(false);
        break;
      case 'n':
        read = Literal("null");
        if (read && out != nullptr) *out = Tree(nullptr);
        break;
      default:
        // Anything else is tried as a number, which declines at once unless a minus sign or a
        // digit stands here.
        read = Number(out);
    }
    if (read && spans_ != nullptr) (*spans_)[slot] = text_.substr(begin, pos_ - begin);
    return read;
  }

  bool Object(Tree* out, size_t depth, const Shape* shape) {
    // The outermost container has depth 1, so with a limit of 64 the 65th nested one is declined.
    // Scalars add no depth.
    if (depth > max_depth_) return false;
    typename Tree::object_t* members = nullptr;
    if (out != nullptr) {
      *out = Tree::object();
      members = &out->template get_ref<typename Tree::object_t&>();
    }
    ++pos_;
    SkipSpace();
    // The empty object is settled here because the loop insists on a name. For the same reason a
    // trailing comma, as in {"a":1,}, is declined.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    if constexpr (requires { members->reserve(size_t{}); }) {
      // An ordered object is a vector, which grew to a few members in as many allocations.
      if (members != nullptr) members->reserve(4);
    }
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      std::string name;
      if (!String(out != nullptr ? &name : nullptr)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      SkipSpace();
      // When only checking, `name` stays empty; no shape is passed then, so nothing is looked up.
      const Shape::Member* shaped = Shaped(shape, name);
      // An unknown member is still checked for syntax, but it enters neither the tree nor the
      // spans, and a repeat of its name goes unnoticed.
      if (members != nullptr && shape != nullptr && shaped == nullptr && skip_unknown_) {
        if (!Unnoted(depth)) return false;
      } else {
        // A repeated name is the library's: which occurrence counts, and where, is its builder's.
        Tree* slot = nullptr;
        if (members != nullptr) {
          // This moves `name` away, so the shape lookup has to come first. The null is a
          // placeholder that reading the value replaces.
          auto [member, added] = members->emplace(std::move(name), nullptr);
          if (!added) return false;
          slot = &member->second;
        }
        const Shape::Kind kind = shaped != nullptr ? shaped->kind : Shape::Kind::kBuilt;
        // A text member keeps its null in the tree, and its source becomes a single span with none
        // for what is inside. If `a` is such a member, {"a":[1,2]} gives two spans, the whole
        // object and [1,2]. When no spans are wanted the member is built like any other.
        if (kind == Shape::Kind::kText && slot != nullptr && spans_ != nullptr) {
          const size_t begin = pos_;
          if (!Unnoted(depth)) return false;
          spans_->push_back(text_.substr(begin, pos_ - begin));
        } else if (!Value(slot, depth, kind == Shape::Kind::kRecord ? shaped->nested : nullptr)) {
          return false;
        }
      }
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      SkipSpace();
    }
  }

  bool Array(Tree* out, size_t depth) {
    if (depth > max_depth_) return false;
    typename Tree::array_t* elements = nullptr;
    if (out != nullptr) {
      *out = Tree::array();
      elements = &out->template get_ref<typename Tree::array_t&>();
    }
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Tree* slot = nullptr;
      // The pointer stays good while it is used: the element is read completely before the next
      // emplace_back can move the array.
      if (elements != nullptr) slot = &elements->emplace_back();
      if (!Value(slot, depth)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      SkipSpace();
    }
  }

  // The member of `shape` that `name` is, if any. Names of one record differ in more than
  // letter case, so at most one matches.
  const Shape::Member* Shaped(const Shape* shape, std::string_view name) const {
    if (shape == nullptr) return nullptr;
    for (size_t i = 0; i < shape->count; ++i) {
      const Shape::Member& member = shape->members[i];
      if (fold_ ? EqualFoldAscii(name, member.name) : name == member.name) return &member;
    }
    return nullptr;
  }

  // A value read as any other but neither built nor noted, nor anything inside it.
  bool Unnoted(size_t depth) {
    // With the pointer set aside, Value and everything below it note nothing. It is put back on
    // failure too, and `depth` is passed on so that the nesting limit also holds inside skipped
    // values.
    std::vector<std::string_view>* spans = std::exchange(spans_, nullptr);
    const bool read = Value(nullptr, depth);
    spans_ = spans;
    return read;
  }

  // At the opening quote. Valid UTF-8 is taken as it stands; an escaped surrogate is declined.
  bool String(std::string* out) {
    ++pos_;
    while (true) {
      const size_t run = pos_ + PrintableRun</*kHtml=*/false>(text_.substr(pos_));
      if (out != nullptr) out->append(text_.data() + pos_, run - pos_);
      pos_ = run;
      // The text ended before the closing quote.
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        uint32_t rune = 0;
        const size_t length = DecodeUtf8(text_.substr(pos_), &rune);
        if (length == 0) return false;
        if (out != nullptr) out->append(text_.data() + pos_, length);
        pos_ += length;
        continue;
      }
      // Escape steps over the current byte without looking at it, so this relies on PrintableRun
      // stopping below 0x80 only at a quote, a control character or a backslash.
      if (!Escape(out)) return false;
    }
  }

  bool Escape(std::string* out) {
    if (pos_ + 1 >= text_.size()) return false;
    const char c = text_[pos_ + 1];
    // Moves past the backslash and the letter, so that Unicode starts at the first hex digit.
    pos_ += 2;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return Unicode(out);
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  // After "\u".
  bool Unicode(std::string* out) {
    if (pos_ + 4 > text_.size()) return false;
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int digit = PlainHexDigit(text_[pos_ + i]);
      if (digit < 0) return false;
      // Each digit shifts the earlier ones up by four bits: 00e9 goes through 0, 0, 0xE and 0xE9,
      // which is then appended as C3 A9.
      code = code << 4 | static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    if (out != nullptr) AppendPlainUtf8(*out, code);
    return true;
  }

  bool Literal(std::string_view word) {
    // substr is cut off at the end of the text, so a truncated word just compares unequal. What
    // follows the word is left to the caller: in [truex] Array finds x where it needs a comma or a
    // bracket.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Whole numbers as the library keeps them (without a sign unsigned, with one signed); a number
  // with a fraction or an exponent as the nearest double, which the library's reading gives too.
  bool Number(Tree* out) {
    const size_t begin = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const size_t digits_begin = pos_;
    if (pos_ >= text_.size() || !IsPlainDigit(text_[pos_])) return false;
    // A leading zero stands alone. In [01] only the 0 is consumed, and Array then declines at the
    // 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && IsPlainDigit(text_[pos_])) ++pos_;
    }
    const size_t digits = pos_ - digits_begin;
    bool whole = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      whole = false;
      ++pos_;
      if (pos_ >= text_.size() || !IsPlainDigit(text_[pos_])) return false;
      while (pos_ < text_.size() && IsPlainDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      whole = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !IsPlainDigit(text_[pos_])) return false;
      while (pos_ < text_.size() && IsPlainDigit(text_[pos_])) ++pos_;
    }
    if (whole) {
      // Up to 18 digits the value stays below 10^18, so neither the sum nor the negation below can
      // overflow. Longer numbers are declined even when only checking.
      if (digits > kMaxPlainDigits) return false;
      uint64_t value = 0;
      for (size_t i = digits_begin; i < pos_; ++i) value = value * 10 + (text_[i] - '0');
      if (out == nullptr) return true;
      // The sign decides the type, not the value, so -0 becomes a signed 0.
      if (negative) {
        *out = Tree(static_cast<typename Tree::number_integer_t>(-static_cast<int64_t>(value)));
      } else {
        *out = Tree(static_cast<typename Tree::number_unsigned_t>(value));
      }
      return true;
    }
    double value = 0;
    // Starts at `begin` to take in the minus sign. The loops above have already held the text to
    // the JSON grammar, so from_chars only converts it.
    const auto [end, error] = std::from_chars(text_.data() + begin, text_.data() + pos_, value);
    // A value out of range for a double, such as 1e400, is declined rather than rounded to
    // infinity.
    if (error != std::errc() || end != text_.data() + pos_ || !std::isfinite(value)) return false;
    if (out != nullptr) *out = Tree(value);
    return true;
  }

  std::string_view text_;
  const size_t max_depth_;
  std::vector<std::string_view>* spans_;
  const bool fold_;
  const bool skip_unknown_;
  size_t pos_ = 0;
};

template <typename TreeType>
std::optional<TreeType> ReadInto(std::string_view text, bool whole, size_t max_depth,
                                 std::vector<std::string_view>* spans, const Shape* shape = nullptr,
                                 bool fold = false, bool skip_unknown = false) {
  TreeType root;
  if (spans != nullptr) spans->clear();
  PlainReader<TreeType> reader(text, max_depth, spans, fold, skip_unknown);
  if (!reader.Root(&root, whole, shape)) {
    // The reader may decline halfway with spans already noted; clearing them keeps callers from
    // seeing part of a document.
    if (spans != nullptr) spans->clear();
    return std::nullopt;
  }
  return root;
}

}  // namespace

std::optional<Tree> ReadPlain(std::string_view text, bool whole, size_t max_depth,
                              std::vector<std::string_view>* spans, const Shape* shape, bool fold,
                              bool skip_unknown) {
  return ReadInto<Tree>(text, whole, max_depth, spans, shape, fold, skip_unknown);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // a peer's names mostly come in the case they are declared in
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Only the letters A to Z fold; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

}  // namespace jsonrecord::internal

namespace jsonrecord {

// An empty result means that the reader declined, which valid text can cause too, for instance by
// nesting deeper than 64 or by holding a 19-digit whole number.
std::optional<SortedTree> ReadPlainSorted(std::string_view text) {
  return internal::ReadInto<SortedTree>(text, /*whole=*/true, 0, nullptr);
}

bool IsOneValue(std::string_view text) {
  internal::PlainReader<Tree> reader(text, 0, nullptr);
  // The check without a tree goes first, and the library is asked only when it declines. A bare 5
  // takes that second way, since Root accepts nothing but an object or an array at the start.
  return reader.Root(nullptr, /*whole=*/true) || Tree::accept(text.begin(), text.end());
}

}  // namespace jsonrecord
