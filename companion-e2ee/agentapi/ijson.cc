#include "companion-e2ee/agentapi/ijson.h"

#include <optional>
#include <tuple>

#include "base/jsonrecord/conventional.h"
#include "companion-e2ee/agentapi/decimal.h"

namespace agentapi {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at `pos`, or -1.
int32_t Hex16(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = HexDigit(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// JSON allows just these four; isspace would also let vertical tab and form feed through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every \u escape of a surrogate must form a pair, before the tokenizer would quietly replace a
// lone one.
std::expected<void, JsonFault> ScanEscapes(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote never reaches this test, because the character after a backslash is skipped
    // below.
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      // Skipping both characters keeps an escaped backslash followed by the letter u from being
      // read as a Unicode escape.
      ++i;
      continue;
    }
    const int32_t unit = Hex16(text, i + 2);
    if (unit < 0) return std::unexpected(JsonFault::kUnicodeEscape);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 12 > text.size() || text[i + 6] != '\\' || text[i + 7] != 'u') {
        return std::unexpected(JsonFault::kLoneHighSurrogate);
      }
      const int32_t low = Hex16(text, i + 8);
      // Hex16's -1 also falls below the range, so bad digits in the second half are reported as
      // kSurrogatePair, not kUnicodeEscape.
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(JsonFault::kSurrogatePair);
      // With the loop's own increment this passes twelve characters; the single escape below
      // passes six.
      i += 11;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::unexpected(JsonFault::kLoneLowSurrogate);
    } else {
      i += 5;
    }
  }
  return {};
}

// Writes the shortest UTF-8 form, so 0x20AC becomes E2 82 AC. The caller must already have joined
// or refused surrogates.
void AppendUtf8(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// A recursive descent parser for one text, used once. On a fault pos_ stays where reading stopped
// and the partly filled value is dropped by Document.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<JsonValue, JsonFault> Document() {
    JsonValue value;
    if (auto read = Value(0, value); !read) return std::unexpected(read.error());
    SkipSpace();
    if (pos_ != text_.size()) return std::unexpected(JsonFault::kTrailing);
    return value;
  }

 private:
  using Step = std::expected<void, JsonFault>;

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // depth counts the containers around this value. Only opening another container is checked
  // against kMaxJsonDepth, which also bounds the recursion. Object and Array start with pos_ just
  // past the opening bracket.
  Step Value(size_t depth, JsonValue& out) {
    SkipSpace();
    if (pos_ >= text_.size()) return std::unexpected(JsonFault::kToken);
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxJsonDepth) return std::unexpected(JsonFault::kNesting);
      ++pos_;
      return c == '{' ? Object(depth, out) : Array(depth, out);
    }
    if (c == '"') {
      out.kind = JsonValue::Kind::kString;
      if (!String(out.text)) return std::unexpected(JsonFault::kToken);
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    for (const auto& [word, kind, truth] :
         {std::tuple{std::string_view("null"), JsonValue::Kind::kNull, false},
          std::tuple{std::string_view("true"), JsonValue::Kind::kBoolean, true},
          std::tuple{std::string_view("false"), JsonValue::Kind::kBoolean, false}}) {
      // Only the prefix is compared, so nullx matches here and the x is refused by the caller, as
      // kTrailing at the top level or as a terminator fault inside a container.
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        out.kind = kind;
        out.boolean = truth;
        return {};
      }
    }
    return std::unexpected(JsonFault::kToken);
  }

  // Takes the whole run of characters that can occur in a number and lets Decimal::Parse judge it,
  // so 1-2 fails as one token. Bad grammar gives kToken, while a well-formed but too large 1e309
  // gives kNumber.
  Step Number(JsonValue& out) {
    const size_t begin = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      ++pos_;
    }
    const std::string_view number = text_.substr(begin, pos_ - begin);
    const std::optional<Decimal> exact = Decimal::Parse(number);
    if (!exact) return std::unexpected(JsonFault::kToken);
    if (!exact->FitsDouble()) return std::unexpected(JsonFault::kNumber);
    out.kind = JsonValue::Kind::kNumber;
    out.text = number;
    return {};
  }

  // A string token at pos_, unescaped; the escape scan has seen every surrogate pair.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      // Without the cast, bytes of 0x80 and above could be negative and be mistaken for control
      // characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Up to the next quote, escape or control byte the text is copied as one run.
        const size_t begin = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20) {
          ++pos_;
        }
        out.append(text_.substr(begin, pos_ - begin));
        continue;
      }
      if (pos_ + 1 >= text_.size()) return false;
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const int32_t unit = Hex16(text_, pos_);
          if (unit < 0) return false;
          pos_ += 4;
          uint32_t rune = static_cast<uint32_t>(unit);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // pos_ stands on the second backslash, so two more characters lead to its hexadecimal
            // digits.
            const int32_t low = Hex16(text_, pos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            pos_ += 6;
            // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            rune = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                   (static_cast<uint32_t>(low) - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, rune);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  Step Array(size_t depth, JsonValue& out) {
    out.kind = JsonValue::Kind::kArray;
    SkipSpace();
    if (At(']')) {
      ++pos_;
      return {};
    }
    while (true) {
      // Tested before the element is added, so exactly kMaxJsonItems elements are still accepted.
      if (out.items.size() >= kMaxJsonItems) return std::unexpected(JsonFault::kArrayLimit);
      // The reference stays valid during the nested read, which appends only to the item's own
      // containers.
      JsonValue& item = out.items.emplace_back();
      if (Step read = Value(depth + 1, item); !read) return read;
      SkipSpace();
      if (At(',')) {
        ++pos_;
        // Another value must follow a comma: in [1,] Value meets the bracket and returns kToken.
        continue;
      }
      if (At(']')) {
        ++pos_;
        return {};
      }
      return std::unexpected(JsonFault::kArrayTerminator);
    }
  }

  Step Object(size_t depth, JsonValue& out) {
    out.kind = JsonValue::Kind::kObject;
    SkipSpace();
    if (At('}')) {
      ++pos_;
      return {};
    }
    while (true) {
      if (out.members.size() >= kMaxJsonMembers) return std::unexpected(JsonFault::kObjectLimit);
      SkipSpace();
      std::string name;
      if (!At('"') || !String(name)) return std::unexpected(JsonFault::kObjectName);
      if (out.Find(name) != nullptr) return std::unexpected(JsonFault::kDuplicateName);
      SkipSpace();
      if (!At(':')) return std::unexpected(JsonFault::kToken);
      ++pos_;
      JsonMember& member = out.members.emplace_back(JsonMember{std::move(name), JsonValue{}});
      if (Step read = Value(depth + 1, member.value); !read) return read;
      SkipSpace();
      if (At(',')) {
        ++pos_;
        continue;
      }
      if (At('}')) {
        ++pos_;
        return {};
      }
      return std::unexpected(JsonFault::kObjectTerminator);
    }
  }

  // Not owned: the text must outlive the Reader. The returned tree holds its own copies of strings
  // and numbers.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// The pointer refers into this value's members and is null when the name is absent.
const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const JsonMember& member : members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

std::expected<JsonValue, JsonFault> ReadBoundedJson(std::string_view text) {
  if (text.empty() || text.size() > kMaxJsonBytes || !jsonrecord::IsValidUtf8(text)) {
    return std::unexpected(JsonFault::kBounds);
  }
  // Running before the Reader, this reports a broken surrogate even when a syntax fault stands
  // earlier in the text.
  if (auto scanned = ScanEscapes(text); !scanned) return std::unexpected(scanned.error());
  return Reader(text).Document();
}

std::string_view SchemaFaultText(JsonFault fault) {
  switch (fault) {
    case JsonFault::kBounds:
      return "bounded I-JSON required";
    case JsonFault::kUnicodeEscape:
      return "Unicode escape rejected";
    case JsonFault::kLoneHighSurrogate:
      return "lone high surrogate rejected";
    case JsonFault::kSurrogatePair:
      return "surrogate pair rejected";
    case JsonFault::kLoneLowSurrogate:
      return "lone low surrogate rejected";
    case JsonFault::kToken:
      return "JSON token rejected";
    case JsonFault::kNumber:
      return "I-JSON number rejected";
    case JsonFault::kNesting:
      return "JSON nesting limit exceeded";
    case JsonFault::kArrayLimit:
      return "JSON array limit exceeded";
    case JsonFault::kArrayTerminator:
      return "JSON array terminator rejected";
    case JsonFault::kObjectLimit:
      return "JSON object limit exceeded";
    case JsonFault::kObjectName:
      return "JSON object name rejected";
    case JsonFault::kDuplicateName:
      return "duplicate JSON object name rejected";
    case JsonFault::kObjectTerminator:
      return "JSON object terminator rejected";
    case JsonFault::kTrailing:
      return "trailing JSON value";
  }
  return "JSON token rejected";
}

base::Result<JsonValue> decodeSchemaJSON(std::string_view text) {
  auto value = ReadBoundedJson(text);
  if (!value) return base::Fail(std::string(SchemaFaultText(value.error())));
  return std::move(*value);
}

// Counts the bytes that don't continue a UTF-8 sequence, so C3 A9 counts once. The result is right
// only for valid UTF-8, and escapes must already be decoded.
size_t CodePoints(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace agentapi
