/*
 * Parses JSON with comments and trailing commas into nodes that carry byte offsets into the text,
 * and edits by splicing the text at those offsets, so bytes away from the edit stay as they were.
 * Parser builds the tree, Find, Add and Remove walk it by pointer, and DecodeNode turns it into
 * plain values. Each edit changes a copy of the text and passes it to Replace, which parses it
 * anew; offsets therefore match the text again, and a splice that doesn't parse leaves the
 * document alone. Node pointers don't outlive an edit.
 */
#include "companion-e2ee/internal/mcpconfig/jwcc.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace mcpconfig {
namespace {

using Node = JwccDocument::Node;
using Kind = Node::Kind;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which Escape ensures. U+20AC, for
// instance, takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t lead = b(0);
  size_t n;
  uint32_t min;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  uint32_t cp = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
  // decodes to 0x2F, which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A recursive descent parser in which `pos_` is the next unread byte. Value, Container, String and
// Number start on the first byte of their token and leave `pos_` just behind it. The text is held
// as a view and must outlive the parser; the nodes own their strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<Node> Document(bool& standard) {
    Node root;
    TW_RETURN_IF_ERROR(Skip());
    TW_RETURN_IF_ERROR(Value(root, 0));
    TW_RETURN_IF_ERROR(Skip());
    // Anything left after the one root value is an error.
    if (pos_ != s_.size()) return base::Fail(ErrJwccSyntax);
    standard = standard_;
    return root;
  }

 private:
  static std::unexpected<base::Error> Bad() { return base::Fail(ErrJwccSyntax); }

  // White space and comments.
  base::Status Skip() {
    while (pos_ < s_.size()) {
      if (IsSpace(s_[pos_])) {
        ++pos_;
      } else if (s_.compare(pos_, 2, "//") == 0) {
        standard_ = false;
        const size_t nl = s_.find('\n', pos_);
        // A line comment may end with the text instead of a newline.
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        standard_ = false;
        const size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Bad();
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return base::Ok();
  }

  // Sets the half-open range [begin, end) of the value, without surrounding blanks or comments;
  // the edits splice by it.
  base::Status Value(Node& node, size_t depth) {
    if (pos_ >= s_.size()) return Bad();
    node.begin = pos_;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Bounds the recursion. The root is at depth 0, so kMaxJwccDepth nested containers are
      // accepted and one more is refused.
      if (depth >= kMaxJwccDepth) return Bad();
      TW_RETURN_IF_ERROR(Container(node, depth, c == '{'));
    } else if (c == '"') {
      node.kind = Kind::kString;
      TW_RETURN_IF_ERROR(String(node.text));
    } else if (c == '-' || IsDigit(c)) {
      node.kind = Kind::kNumber;
      TW_RETURN_IF_ERROR(Number());
      // The number stays as written; it is converted when the document is decoded.
      node.text = std::string(s_.substr(node.begin, pos_ - node.begin));
    } else if (Word("true")) {
      node.kind = Kind::kTrue;
    } else if (Word("false")) {
      node.kind = Kind::kFalse;
    } else if (Word("null")) {
      node.kind = Kind::kNull;
    } else {
      return Bad();
    }
    node.end = pos_;
    return base::Ok();
  }

  // What follows the word isn't looked at here: "truex" passes, and the caller then fails on the
  // 'x', where a comma, a closing bracket or the end must stand.
  bool Word(std::string_view word) {
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // Fills `items` and `values` in step, so that index i in both means the same member or element.
  // An array's items have an empty name.
  base::Status Container(Node& node, size_t depth, bool object) {
    node.kind = object ? Kind::kObject : Kind::kArray;
    const char close = object ? '}' : ']';
    ++pos_;
    TW_RETURN_IF_ERROR(Skip());
    while (pos_ < s_.size() && s_[pos_] != close) {
      Node::Item item;
      item.begin = pos_;
      if (object) {
        if (s_[pos_] != '"') return Bad();
        TW_RETURN_IF_ERROR(String(item.name));
        TW_RETURN_IF_ERROR(Skip());
        if (pos_ >= s_.size() || s_[pos_] != ':') return Bad();
        ++pos_;
        TW_RETURN_IF_ERROR(Skip());
      }
      Node value;
      TW_RETURN_IF_ERROR(Value(value, depth + 1));
      TW_RETURN_IF_ERROR(Skip());
      const bool comma = pos_ < s_.size() && s_[pos_] == ',';
      if (comma) {
        // The comma's offset is kept with the item before it, so that Remove can cut it; an item
        // without one keeps npos.
        item.comma = pos_++;
        TW_RETURN_IF_ERROR(Skip());
      }
      node.items.push_back(std::move(item));
      node.values.push_back(std::move(value));
      // Without a comma the closing bracket has to come next, which the test below enforces.
      if (!comma) break;
    }
    if (pos_ >= s_.size() || s_[pos_] != close) return Bad();
    // A comma on the last item is a trailing one: "[1,2,]" clears the flag, "[1,2]" doesn't.
    if (!node.items.empty() && node.items.back().comma != std::string::npos) standard_ = false;
    ++pos_;
    return base::Ok();
  }

  base::Status Hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return Bad();
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      out <<= 4;
      if (IsDigit(h)) {
        out |= h - '0';
      } else if (h >= 'a' && h <= 'f') {
        out |= h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        out |= h - 'A' + 10;
      } else {
        return Bad();
      }
    }
    return base::Ok();
  }

  base::Status Escape(std::string& out) {
    // String has already made sure that a character follows the backslash.
    const char e = s_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return base::Ok();
      case '\\':
        out += '\\';
        return base::Ok();
      case '/':
        out += '/';
        return base::Ok();
      case 'b':
        out += '\b';
        return base::Ok();
      case 'f':
        out += '\f';
        return base::Ok();
      case 'n':
        out += '\n';
        return base::Ok();
      case 'r':
        out += '\r';
        return base::Ok();
      case 't':
        out += '\t';
        return base::Ok();
      case 'u':
        break;
      default:
        return Bad();
    }
    uint32_t cp;
    TW_RETURN_IF_ERROR(Hex4(cp));
    // A low surrogate may appear just as the second half of a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Bad();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A lone surrogate has no UTF-8 form, so a name or value holding one could not be compared.
      uint32_t low;
      if (s_.compare(pos_, 2, "\\u") != 0) return Bad();
      pos_ += 2;
      TW_RETURN_IF_ERROR(Hex4(low));
      if (low < 0xDC00 || low > 0xDFFF) return Bad();
      // Joins the pair, ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return base::Ok();
  }

  base::Status String(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return base::Ok();
      }
      // JSON wants control characters escaped, so a raw newline or tab inside a string is an
      // error.
      if (static_cast<uint8_t>(c) < 0x20) return Bad();
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Bad();
        TW_RETURN_IF_ERROR(Escape(out));
        continue;
      }
      // Checking each sequence means that names and values held in the nodes are valid UTF-8.
      const size_t n = Utf8Length(s_, pos_);
      if (n == 0) return Bad();
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
    return Bad();
  }

  base::Status Number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad();
    // A leading zero ends the integer part: for "01" the '1' is left unread and the caller refuses
    // it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad();
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad();
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return base::Ok();
  }

  std::string_view s_;
  size_t pos_ = 0;
  // Stays true until a comment or a trailing comma is met.
  bool standard_ = true;
};

// Keeps integers exact where it can: int64 first, then uint64, then double. 18446744073709551615
// still fits uint64, while the next integer becomes a double.
jsonrecord::SortedTree NumberValue(const std::string& token) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.find_first_of(".eE") == std::string::npos) {
    int64_t i;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
    uint64_t u;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
  }
  // Out of range gives an infinity, which still compares equal to itself.
  return std::strtod(token.c_str(), nullptr);
}

base::Result<jsonrecord::SortedTree> DecodeNode(const Node& node) {
  switch (node.kind) {
    case Kind::kNull:
      return jsonrecord::SortedTree(nullptr);
    case Kind::kTrue:
      return jsonrecord::SortedTree(true);
    case Kind::kFalse:
      return jsonrecord::SortedTree(false);
    case Kind::kString:
      return jsonrecord::SortedTree(node.text);
    case Kind::kNumber:
      return NumberValue(node.text);
    case Kind::kArray: {
      auto out = jsonrecord::SortedTree::array();
      for (const Node& v : node.values) {
        TW_ASSIGN_OR_RETURN(auto element, DecodeNode(v));
        out.push_back(std::move(element));
      }
      return out;
    }
    case Kind::kObject:
      break;
  }
  auto out = jsonrecord::SortedTree::object();
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (out.contains(node.items[i].name)) return base::Fail(ErrJwccDuplicate);
    TW_ASSIGN_OR_RETURN(out[node.items[i].name], DecodeNode(node.values[i]));
  }
  return out;
}

// Splits an RFC 6901 pointer into its unescaped tokens.
base::Result<std::vector<std::string>> Tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  // The empty pointer means the whole document, whereas "/" gives one empty token, the member
  // named "".
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return base::Fail(ErrPointer);
  size_t i = 1;
  tokens.emplace_back();
  for (; i < pointer.size(); ++i) {
    const char c = pointer[i];
    if (c == '/') {
      tokens.emplace_back();
    } else if (c == '~') {
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
        return base::Fail(ErrPointer);
      }
      // Both characters are consumed in a single pass, so "~01" yields "~1" and isn't unescaped
      // again into "/".
      tokens.back() += pointer[++i] == '0' ? '~' : '/';
    } else {
      tokens.back() += c;
    }
  }
  return tokens;
}

// An array index token: "0" or digits without a leading zero, below `limit`.
bool Index(const std::string& token, size_t limit, size_t& out) {
  // Nine digits at most keep the sum below from overflowing.
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return false;
  size_t v = 0;
  for (char c : token) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return v < limit;
}

// The child of `node` that `token` names: a member's position, or an element's.
std::optional<size_t> Child(const Node& node, const std::string& token) {
  if (node.kind == Kind::kObject) {
    // Searches from the back, so among duplicate names the last one is found.
    for (size_t i = node.items.size(); i-- > 0;) {
      if (node.items[i].name == token) return i;
    }
    return std::nullopt;
  }
  size_t index;
  if (node.kind == Kind::kArray && Index(token, node.items.size(), index)) return index;
  return std::nullopt;
}

// `count` lets Add and Remove stop one token early, at the parent. Null means that some token on
// the way names no child.
const Node* Walk(const Node& root, const std::vector<std::string>& tokens, size_t count) {
  const Node* node = &root;
  for (size_t i = 0; i < count; ++i) {
    auto child = Child(*node, tokens[i]);
    if (!child) return nullptr;
    node = &node->values[*child];
  }
  return node;
}

size_t LineStart(std::string_view s, size_t pos) {
  // Looks from `pos - 1` because a newline at `pos` ends that line rather than starting it; at 0
  // the subtraction would wrap around.
  const size_t nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

bool OnlyBlanks(std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] != ' ' && s[i] != '\t') return false;
  }
  return true;
}

// The blanks that begin the line holding `pos`.
std::string IndentAt(std::string_view s, size_t pos) {
  const size_t ls = LineStart(s, pos);
  size_t i = ls;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return std::string(s.substr(ls, i - ls));
}

// The document's unit of indentation: what its first member adds to the line of the opening
// brace when it stands on its own line; two blanks otherwise.
std::string IndentUnit(std::string_view s, const Node& root) {
  if (root.kind == Kind::kObject && !root.items.empty()) {
    const size_t begin = root.items.front().begin;
    const size_t ls = LineStart(s, begin);
    const std::string outer = IndentAt(s, root.begin);
    const std::string inner = IndentAt(s, begin);
    // A first member on its own line, four blanks further in than the brace, gives a unit of four
    // blanks; in {"a": 1} it shares the brace's line and the default applies.
    if (OnlyBlanks(s, ls, begin) && LineStart(s, root.begin) != ls && inner.size() > outer.size() &&
        inner.starts_with(outer)) {
      return inner.substr(outer.size());
    }
  }
  return "  ";
}

// The end of the line at `pos` when nothing but blanks and comments remain on it, else none.
std::optional<size_t> RestOfLine(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      return pos + 1;
    } else if (s.compare(pos, 2, "//") == 0) {
      const size_t nl = s.find('\n', pos);
      return nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.compare(pos, 2, "/*") == 0) {
      const size_t close = s.find("*/", pos + 2);
      // A block comment that runs on to another line gives none, because cutting at the line's end
      // would split it.
      if (close == std::string_view::npos || s.substr(pos, close - pos).find('\n') != s.npos) {
        return std::nullopt;
      }
      pos = close + 2;
    } else {
      return std::nullopt;
    }
  }
  // The end of the text counts as the end of the line.
  return pos;
}

// Text that is not UTF-8 cannot be written as JSON and fails the operation.
base::Result<std::string> Render(const jsonrecord::SortedTree& value, const std::string& unit,
                                 const std::string& indent) {
  const bool tabs = !unit.empty() && unit[0] == '\t';
  std::string dumped;
  try {
    // The unit's length becomes the indent width and its first character the fill, so one tab
    // gives a width of 1 filled with tabs.
    dumped = value.dump(static_cast<int>(unit.size()), tabs ? '\t' : ' ', false,
                        jsonrecord::SortedTree::error_handler_t::strict);
  } catch (const jsonrecord::SortedTree::exception&) {
    return base::Fail(ErrPatch);
  }
  std::string out;
  for (char c : dumped) {
    out += c;
    // dump escapes newlines inside strings, so each '\n' seen here is layout and the indentation
    // can't alter a value.
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

// Empty text counts as blank too.
bool Blank(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

base::Result<JwccDocument> JwccDocument::Parse(std::string text) {
  JwccDocument doc;
  Parser parser(text);
  TW_ASSIGN_OR_RETURN(doc.root_, parser.Document(doc.standard_));
  // Moved after parsing, since the parser reads through a view of `text`; the nodes hold offsets,
  // which the move doesn't disturb.
  doc.text_ = std::move(text);
  return doc;
}

base::Status JwccDocument::Replace(std::string text) {
  // On a parse error this returns before the assignment, and the old text and tree stay together.
  TW_ASSIGN_OR_RETURN(auto doc, Parse(std::move(text)));
  *this = std::move(doc);
  return base::Ok();
}

base::Result<jsonrecord::SortedTree> JwccDocument::Decode() const { return DecodeNode(root_); }

const JwccDocument::Node* JwccDocument::Find(std::string_view pointer) const {
  auto tokens = Tokens(pointer);
  // A malformed pointer and a missing value both give null.
  if (!tokens) return nullptr;
  return Walk(root_, *tokens, tokens->size());
}

base::Status JwccDocument::Add(std::string_view pointer, const jsonrecord::SortedTree& value) {
  TW_ASSIGN_OR_RETURN(auto tokens, Tokens(pointer));
  const std::string unit = IndentUnit(text_, root_);
  // Edits go to this copy, while offsets and line lookups keep referring to the untouched `text_`.
  std::string text = text_;
  if (tokens.empty()) {
    TW_ASSIGN_OR_RETURN(auto rendered, Render(value, unit, ""));
    // Comments before and after the root value stay.
    text.replace(root_.begin, root_.end - root_.begin, rendered);
    return Replace(std::move(text));
  }
  const Node* parent = Walk(root_, tokens, tokens.size() - 1);
  if (parent == nullptr) return base::Fail(ErrPointer);
  const std::string& last = tokens.back();
  std::optional<size_t> before;  // the item the new one goes in front of
  if (parent->kind == Kind::kObject) {
    if (auto existing = Child(*parent, last)) {
      // Adding a member that exists replaces its value.
      const Node& old = parent->values[*existing];
      const std::string indent = IndentAt(text_, parent->items[*existing].begin);
      TW_ASSIGN_OR_RETURN(auto rendered, Render(value, unit, indent));
      // Just the value's bytes are exchanged, so the name, the comma and the member's position
      // remain.
      text.replace(old.begin, old.end - old.begin, rendered);
      return Replace(std::move(text));
    }
  } else if (parent->kind == Kind::kArray) {
    size_t index;
    if (last != "-") {
      // An index equal to the size appends, as "-" does: with two elements, "2" and "-" append and
      // "3" fails.
      if (!Index(last, parent->items.size() + 1, index)) return base::Fail(ErrPointer);
      if (index < parent->items.size()) before = index;
    }
  } else {
    return base::Fail(ErrPointer);
  }
  const auto& items = parent->items;
  std::string prefix;
  if (parent->kind == Kind::kObject) {
    // Rendering the name as a JSON string gives it its quotes and escapes.
    TW_ASSIGN_OR_RETURN(prefix, Render(jsonrecord::SortedTree(last), unit, ""));
    prefix += ": ";
  }
  if (before) {
    // In front of an element: on its line, at its indentation, followed by a comma.
    const size_t at = items[*before].begin;
    const size_t ls = LineStart(text_, at);
    // The line must also start behind the opening bracket; otherwise the element shares the
    // bracket's line and the new one is put in front with ", ".
    const bool own_line = OnlyBlanks(text_, ls, at) && ls > parent->begin;
    const std::string indent = IndentAt(text_, at);
    TW_ASSIGN_OR_RETURN(auto rendered, Render(value, unit, indent));
    text.insert(at, rendered + (own_line ? ",\n" + indent : ", "));
    return Replace(std::move(text));
  }
  // `end` is one past the closing bracket, so this is the bracket itself.
  const size_t close = parent->end - 1;
  const size_t close_ls = LineStart(text_, close);
  const bool close_own_line = OnlyBlanks(text_, close_ls, close) && close_ls > parent->begin;
  const std::string close_indent = IndentAt(text_, close);
  std::string indent = close_indent + unit;
  if (!items.empty()) {
    // The last sibling's indentation wins over the computed one if it stands on its own line, so
    // the new item lines up with it.
    const size_t b = items.back().begin;
    const size_t ls = LineStart(text_, b);
    if (OnlyBlanks(text_, ls, b) && ls > parent->begin) indent = IndentAt(text_, b);
  }
  TW_ASSIGN_OR_RETURN(auto rendered, Render(value, unit, indent));
  const std::string item = indent + prefix + rendered;
  // The new item becomes the last one; the one before it needs a comma if it had none.
  if (close_own_line) {
    text.insert(close_ls, item + "\n");
  } else {
    // The bracket shares a line with other text and moves to its own: {"a": 1} plus "b": 2 becomes
    // {"a": 1, then "b": 2 indented on the next line, then }.
    text.insert(close, "\n" + item + "\n" + close_indent);
  }
  if (!items.empty() && items.back().comma == std::string::npos) {
    // Inserted after the item because this offset lies in front of it and is still valid; the
    // other way round, the item's position would have shifted. Right behind the value, the comma
    // can't fall into a line comment that follows it.
    text.insert(parent->values.back().end, ",");
  }
  return Replace(std::move(text));
}

base::Status JwccDocument::Remove(std::string_view pointer) {
  TW_ASSIGN_OR_RETURN(auto tokens, Tokens(pointer));
  // The root can't be removed, as a document without a value wouldn't parse.
  if (tokens.empty()) return base::Fail(ErrPatch);
  const Node* parent = Walk(root_, tokens, tokens.size() - 1);
  if (parent == nullptr) return base::Fail(ErrPointer);
  auto found = Child(*parent, tokens.back());
  if (!found) return base::Fail(ErrPointer);
  const size_t i = *found;
  const auto& item = parent->items[i];
  const bool has_comma = item.comma != std::string::npos;
  size_t from = item.begin;
  // The range takes in the item's own comma, if it has one.
  size_t to = has_comma ? item.comma + 1 : parent->values[i].end;
  // An item alone on its lines leaves with them, comments on its last line included; one that
  // shares a line leaves its bytes and the separator next to it.
  const size_t ls = LineStart(text_, from);
  const auto rest = RestOfLine(text_, to);
  bool erase_previous_comma = !has_comma && i > 0;
  // All three must hold to cut whole lines: the line starts inside the parent, nothing stands
  // before the item, and nothing but blanks and comments follows it.
  if (ls > parent->begin && OnlyBlanks(text_, ls, from) && rest) {
    from = ls;
    to = *rest;
  } else if (has_comma) {
    while (to < text_.size() && (text_[to] == ' ' || text_[to] == '\t')) ++to;
  } else if (i > 0) {
    // Starts at the previous comma instead: removing the 2 from [1, 2] cuts ", 2" and leaves [1].
    // That comma is gone with the range, so it mustn't be erased again below.
    from = parent->items[i - 1].comma;
    erase_previous_comma = false;
  }
  std::string text = text_;
  // Erased before the previous comma, which lies in front of this range and so keeps its offset.
  text.erase(from, to - from);
  // The last item without a comma takes the comma before it along, so that no trailing comma
  // appears where the document had none.
  if (erase_previous_comma) text.erase(parent->items[i - 1].comma, 1);
  return Replace(std::move(text));
}

base::Status JwccDocument::ApplyPatch(const jsonrecord::SortedTree& patch) {
  if (!patch.is_array()) return base::Fail(ErrPatch);
  // Operations run in order on a copy, each seeing the result of the one before; a failure at any
  // of them leaves this document as it was.
  JwccDocument work = *this;
  for (const auto& op : patch) {
    if (!op.is_object() || !op.contains("op") || !op.contains("path") || !op["op"].is_string() ||
        !op["path"].is_string()) {
      return base::Fail(ErrPatch);
    }
    const std::string path = op["path"];
    if (op["op"] == "add" && op.contains("value")) {
      TW_RETURN_IF_ERROR(work.Add(path, op["value"]));
    } else if (op["op"] == "remove") {
      TW_RETURN_IF_ERROR(work.Remove(path));
    } else {
      // Other operations, and an "add" without a value, fail the whole patch.
      return base::Fail(ErrPatch);
    }
  }
  *this = std::move(work);
  return base::Ok();
}

}  // namespace mcpconfig
