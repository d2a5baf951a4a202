#include "base/jsonrecord/record.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/bytes.h"
#include "base/jsonrecord/conventional.h"
#include "base/jsonrecord/plain.h"
#include "base/jsonrecord/source.h"
#include "base/jsonrecord/tree.h"

namespace jsonrecord {
namespace {

using internal::EqualFoldAscii;

// Builds the document itself, so that it can refuse what the library's own builder accepts: a
// repeated key (the library keeps the last), deep nesting, and integers too large for 64 bits
// (the library turns them into floating point).
class StrictBuilder : public nlohmann::json_sax<Tree> {
 public:
  explicit StrictBuilder(Tree& root) : root_(root) {}

  bool null() override { return Put(Tree(nullptr)); }
  bool boolean(bool value) override { return Put(Tree(value)); }
  bool number_integer(number_integer_t value) override { return Put(Tree(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Put(Tree(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    if (text.find_first_of(".eE") == string_t::npos) return Fail(ErrNumberRange);
    return Put(Tree(value));
  }
  bool string(string_t& value) override { return Put(Tree(std::move(value))); }
  bool binary(binary_t&) override { return Fail(ErrSyntax); }

  bool start_object(std::size_t) override { return Open(Tree::object()); }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) return Fail(ErrDuplicateKey);
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Tree::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // 406: a floating-point number too large to represent.
    if (e.id == 406) return Fail(ErrNumberRange);
    return Fail(complete_ ? ErrTrailingData : ErrSyntax);
  }

  const std::optional<base::Error>& error() const { return error_; }

 private:
  bool Fail(const base::Error& err) {
    if (!error_) error_ = err;
    return false;
  }

  // Places a value in the open container, or as the root; returns where it now lives.
  Tree* Place(Tree value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Tree& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Tree& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool Put(Tree value) {
    Place(std::move(value));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool Open(Tree container) {
    if (stack_.size() >= kMaxDepth) return Fail(ErrTooDeep);
    stack_.push_back(Place(std::move(container)));
    // Every open level has a set, so that keys_ pairs with stack_; arrays leave theirs empty.
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  Tree& root_;
  std::vector<Tree*> stack_;
  std::vector<std::set<std::string>> keys_;
  string_t key_;
  bool complete_ = false;
  std::optional<base::Error> error_;
};

// Builds the first value of a text; a repeated member replaces the earlier one and, with
// `move_repeated`, moves to the place of its last occurrence, which the case-insensitive lookup
// relies on. Without it the member stays where it first occurred, as the library's own builder
// keeps it.
class LenientBuilder : public nlohmann::json_sax<Tree> {
 public:
  explicit LenientBuilder(Tree& root, bool move_repeated = true, size_t max_depth = 0)
      : root_(root), move_repeated_(move_repeated), max_depth_(max_depth) {}

  bool null() override { return Add(Tree(nullptr)); }
  bool boolean(bool v) override { return Add(Tree(v)); }
  bool number_integer(number_integer_t v) override { return Add(Tree(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Tree(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(Tree(v)); }
  bool string(string_t& v) override { return Add(Tree(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Tree::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Tree::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return started_ && open_.empty(); }
  bool too_deep() const { return too_deep_; }

 private:
  Tree* Place(Tree value) {
    if (open_.empty()) {
      if (started_) return nullptr;
      started_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Tree& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (move_repeated_) parent.erase(key_);
    Tree& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(Tree value) { return Place(std::move(value)) != nullptr; }
  bool Open(Tree value) {
    if (max_depth_ != 0 && open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    Tree* slot = Place(std::move(value));
    if (slot == nullptr) return false;
    open_.push_back(slot);
    return true;
  }
  bool Close() {
    if (open_.empty()) return false;
    open_.pop_back();
    return true;
  }

  Tree& root_;
  const bool move_repeated_;
  const size_t max_depth_;  // 0: no bound
  std::vector<Tree*> open_;
  std::string key_;
  bool started_ = false;
  bool too_deep_ = false;
};

// Strings of a document from outside may be secrets the reader copied out; the document's own
// copies go before it is freed. Nesting is bounded, so the recursion is too.
void WipeStrings(Tree& value) {
  if (value.is_string()) {
    base::Wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Tree& child : value) WipeStrings(child);
  }
}

}  // namespace

base::Result<Tree> ParseStrictTree(std::string_view text) {
  // The library would skip a byte order mark; a document from outside has none.
  if (text.starts_with("\xEF\xBB\xBF")) return base::Fail(ErrSyntax);
  // The library takes a zero byte for the end of its input, which would hide whatever follows.
  // JSON has no raw zero byte anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return base::Fail(ErrSyntax);
  Tree root;
  try {
    StrictBuilder builder(root);
    if (!Tree::sax_parse(text.begin(), text.end(), &builder, Tree::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      WipeStrings(root);
      return base::Fail(builder.error().value_or(ErrSyntax));
    }
  } catch (const std::exception&) {
    WipeStrings(root);
    return base::Fail(ErrSyntax);
  }
  return root;
}

void WipeTree(Tree& tree) { WipeStrings(tree); }

namespace {

// Builds the value of a text by the lenient builder. The first value alone, where a repeated
// member moves to the place of its last occurrence; or, `whole`, one value with nothing but white
// space after it, where a repeated member stays in the place where it first occurred. Nesting
// has no bound of its own (the library's parser keeps its own stack) unless `max_depth` is given.
base::Result<Tree> ParseLenientBuilt(std::string_view text, bool whole, size_t max_depth = 0,
                                     std::vector<std::string_view>* spans = nullptr,
                                     const internal::Shape* shape = nullptr,
                                     const Policy* policy = nullptr) {
  if (std::optional<Tree> plain =
          internal::ReadPlain(text, whole, max_depth, spans, shape, policy && policy->fold_names,
                              policy && !policy->refuse_unknown)) {
    return std::move(*plain);
  }
  Tree root;
  LenientBuilder builder(root, /*move_repeated=*/!whole, max_depth);
  bool parsed = false;
  try {
    parsed = Tree::sax_parse(text.begin(), text.end(), &builder, Tree::input_format_t::json,
                             /*strict=*/whole);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (builder.too_deep()) return base::Fail(ErrTooDeep);
  if (!parsed || !builder.complete()) return base::Fail(ErrSyntax);
  return root;
}

}  // namespace

base::Result<Tree> ParseFirstValue(std::string_view text) {
  return ParseLenientBuilt(text, /*whole=*/false);
}

namespace {

const Tree* FindExact(const Tree& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Tree* found = nullptr;
  for (const auto& [key, value] : object.get_ref<const Tree::object_t&>()) {
    if (key == name) found = &value;
  }
  return found;
}

// The decimal text kAsText writes: digits without a leading zero, after a "-" when negative.
bool DecimalText(std::string_view text, bool negative_allowed) {
  std::string_view digits = text;
  if (negative_allowed && digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  if (digits == "0" && digits.size() != text.size()) return false;  // "-0"
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number with a fraction as the integer `fractions` takes it for; null when it takes none.
std::optional<double> IntegralFraction(const Tree& value, internal::Fractions fractions) {
  using internal::Fractions;
  if (fractions == Fractions::kRefused || !value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  if (fractions == Fractions::kTruncated) return std::trunc(number);
  if (std::trunc(number) != number) return std::nullopt;
  return number;
}

}  // namespace

const Tree* FindFolded(const Tree& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Tree* found = nullptr;
  // The members themselves, not the library's iteration proxies around them.
  for (const auto& [key, value] : object.get_ref<const Tree::object_t&>()) {
    if (EqualFoldAscii(key, name)) found = &value;
  }
  return found;
}

namespace {

// A verbatim member lives in the tree as a binary node, which no parsed document holds.
bool HasVerbatim(const Tree& tree) {
  if (tree.is_binary()) return true;
  if (!tree.is_structured()) return false;
  for (const Tree& child : tree) {
    if (HasVerbatim(child)) return true;
  }
  return false;
}

void AppendText(std::string& out, const std::string& text, bool conventional) {
  if (conventional) return AppendConventionalString(out, text);
  out += Tree(text).dump(-1, ' ', false, Tree::error_handler_t::replace);
}

template <typename Integer>
void AppendDecimal(std::string& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// The compact writer walked by hand, for what the library's own cannot write: verbatim texts and
// the conventional string form. Of either tree, members in the order the tree keeps them.
template <typename Json>
void AppendTree(std::string& out, const Json& tree, bool conventional) {
  if (tree.is_binary()) {
    const auto& bytes = tree.get_binary();
    out.append(bytes.begin(), bytes.end());
  } else if (tree.is_string()) {
    AppendText(out, tree.template get_ref<const std::string&>(), conventional);
  } else if (tree.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : tree.items()) {
      if (!first) out += ',';
      first = false;
      AppendText(out, key, conventional);
      out += ':';
      AppendTree(out, value, conventional);
    }
    out += '}';
  } else if (tree.is_array()) {
    out += '[';
    for (size_t i = 0; i < tree.size(); ++i) {
      if (i != 0) out += ',';
      AppendTree(out, tree[i], conventional);
    }
    out += ']';
  } else if (conventional && tree.is_number_float() && std::isfinite(tree.template get<double>())) {
    AppendShortestNumber(out, tree.template get<double>());
  } else if (tree.is_number_unsigned()) {
    // The library's own writer sets up a serializer, locale and all, for each value.
    AppendDecimal(out, tree.template get<uint64_t>());
  } else if (tree.is_number_integer()) {
    AppendDecimal(out, tree.template get<int64_t>());
  } else if (tree.is_boolean()) {
    out += tree.template get<bool>() ? "true" : "false";
  } else if (tree.is_null()) {
    out += "null";
  } else {
    out += tree.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string Encode(const Tree& tree) {
  if (!HasVerbatim(tree)) return tree.dump(-1, ' ', false, Tree::error_handler_t::replace);
  std::string out;
  AppendTree(out, tree, /*conventional=*/false);
  return out;
}

namespace {

// Records and argument objects are seldom shorter; growing a text to this took five allocations.
constexpr size_t kTypicalText = 256;

template <typename Json>
std::string ConventionalText(const Json& tree) {
  std::string out;
  out.reserve(kTypicalText);
  AppendTree(out, tree, /*conventional=*/true);
  return out;
}

}  // namespace

std::string EncodeConventional(const Tree& tree) { return ConventionalText(tree); }

std::string EncodeConventional(const SortedTree& tree) { return ConventionalText(tree); }

namespace internal {

// In a text, each value is written as AppendTree would write it in the conventional form from
// the tree the same calls would have built.
void Out::Null() {
  if (text_ != nullptr) {
    text_->append("null");
    return;
  }
  *json_ = nullptr;
}
void Out::String(std::string_view value) {
  if (text_ != nullptr) return AppendConventionalString(*text_, value);
  *json_ = std::string(value);
}
void Out::Bool(bool value) {
  if (text_ != nullptr) {
    text_->append(value ? "true" : "false");
    return;
  }
  *json_ = value;
}
void Out::Signed(int64_t value) {
  if (text_ != nullptr) return AppendDecimal(*text_, value);
  *json_ = value;
}
void Out::Unsigned(uint64_t value) {
  if (text_ != nullptr) return AppendDecimal(*text_, value);
  *json_ = value;
}
void Out::Double(double value) {
  if (text_ != nullptr) {
    if (!std::isfinite(value)) return Null();
    return AppendShortestNumber(*text_, value);
  }
  *json_ = value;
}
void Out::Raw(std::string_view text) {
  if (text.empty()) return Null();
  base::Result<Tree> value = ParseFirstValue(text);
  if (text_ != nullptr) {
    if (!value) return Null();
    return AppendTree(*text_, *value, /*conventional=*/true);
  }
  *json_ = value ? std::move(*value) : Tree(nullptr);
}
void Out::Verbatim(std::string_view text) {
  // One whole value, checked without building it.
  if (text.empty() || !IsOneValue(text)) return Null();
  if (text_ != nullptr) {
    text_->append(text);
    return;
  }
  *json_ = Tree::binary(std::vector<uint8_t>(text.begin(), text.end()));
}
void Out::Object() {
  if (text_ != nullptr) {
    *text_ += '{';
    close_ = '}';
    return;
  }
  *json_ = Tree::object();
}
void Out::Array() {
  if (text_ != nullptr) {
    *text_ += '[';
    close_ = ']';
    return;
  }
  *json_ = Tree::array();
}
Out Out::AddMember(std::string_view name, bool plain) {
  if (text_ != nullptr) {
    if (filled_) *text_ += ',';
    filled_ = true;
    if (plain) {
      text_->push_back('"');
      text_->append(name);
      text_->push_back('"');
      text_->push_back(':');
    } else {
      AppendConventionalString(*text_, name);
      *text_ += ':';
    }
    return Out(text_);
  }
  return Out(&(*json_)[std::string(name)]);
}
Out Out::AddElement() {
  if (text_ != nullptr) {
    if (filled_) *text_ += ',';
    filled_ = true;
    return Out(text_);
  }
  json_->push_back(nullptr);
  return Out(&json_->back());
}
void Out::End() {
  if (text_ != nullptr && close_ != 0) *text_ += close_;
}

bool In::IsNull() const { return json_->is_null(); }
bool In::IsObject() const { return json_->is_object(); }
bool In::IsArray() const { return json_->is_array(); }

base::Status In::String(std::string& out) const {
  if (!json_->is_string()) return base::Fail(ErrType);
  out = json_->get_ref<const std::string&>();
  return base::Ok();
}

base::Status In::Bool(bool& out) const {
  if (!json_->is_boolean()) return base::Fail(ErrType);
  out = json_->get<bool>();
  return base::Ok();
}

base::Status In::Signed(int64_t min, int64_t max, Fractions fractions, int64_t& out) const {
  if (std::optional<double> number = IntegralFraction(*json_, fractions)) {
    // Beyond +-2^63 a double is no int64; both bounds are exact doubles.
    if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0) {
      return base::Fail(ErrNumberRange);
    }
    const auto value = static_cast<int64_t>(*number);
    if (value < min || value > max) return base::Fail(ErrNumberRange);
    out = value;
    return base::Ok();
  }
  if (json_->is_number_unsigned()) {
    uint64_t value = json_->get<uint64_t>();
    if (value > static_cast<uint64_t>(max)) return base::Fail(ErrNumberRange);
    out = static_cast<int64_t>(value);
    return base::Ok();
  }
  if (json_->is_number_integer()) {
    int64_t value = json_->get<int64_t>();
    if (value < min || value > max) return base::Fail(ErrNumberRange);
    out = value;
    return base::Ok();
  }
  return base::Fail(ErrType);
}

base::Status In::Unsigned(uint64_t max, Fractions fractions, uint64_t& out) const {
  if (std::optional<double> number = IntegralFraction(*json_, fractions)) {
    if (*number < 0 || *number >= 18446744073709551616.0) return base::Fail(ErrNumberRange);
    const auto value = static_cast<uint64_t>(*number);
    if (value > max) return base::Fail(ErrNumberRange);
    out = value;
    return base::Ok();
  }
  if (json_->is_number_unsigned()) {
    uint64_t value = json_->get<uint64_t>();
    if (value > max) return base::Fail(ErrNumberRange);
    out = value;
    return base::Ok();
  }
  // A parsed document holds only negative numbers and "-0" as signed integers.
  if (json_->is_number_integer()) {
    int64_t value = json_->get<int64_t>();
    if (value < 0 || static_cast<uint64_t>(value) > max) return base::Fail(ErrNumberRange);
    out = static_cast<uint64_t>(value);
    return base::Ok();
  }
  return base::Fail(ErrType);
}

base::Status In::SignedText(int64_t min, int64_t max, int64_t& out) const {
  if (!json_->is_string()) return base::Fail(ErrType);
  const std::string& text = json_->get_ref<const std::string&>();
  if (!DecimalText(text, /*negative_allowed=*/true)) return base::Fail(ErrForm);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value < min || value > max) return base::Fail(ErrNumberRange);
  out = value;
  return base::Ok();
}

base::Status In::UnsignedText(uint64_t max, uint64_t& out) const {
  if (!json_->is_string()) return base::Fail(ErrType);
  const std::string& text = json_->get_ref<const std::string&>();
  if (text.starts_with('-') && DecimalText(text, /*negative_allowed=*/true)) {
    return base::Fail(ErrNumberRange);
  }
  if (!DecimalText(text, /*negative_allowed=*/false)) return base::Fail(ErrForm);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value > max) return base::Fail(ErrNumberRange);
  out = value;
  return base::Ok();
}

void In::Raw(std::string& out) const { out = jsonrecord::Encode(*json_); }

base::Status In::Double(double& out) const {
  if (!json_->is_number()) return base::Fail(ErrType);
  out = json_->get<double>();
  return base::Ok();
}

size_t In::Size() const { return json_->size(); }
In In::Element(size_t i) const { return In(&(*json_)[i], source_, levels_); }

// The members of an ordered tree are a vector, so they can be reached by index.
size_t In::MemberCount() const { return json_->get_ref<const Tree::object_t&>().size(); }
std::string_view In::MemberName(size_t i) const {
  return (json_->get_ref<const Tree::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}
In In::MemberValue(size_t i) const {
  return In(
      &(json_->get_ref<const Tree::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second,
      source_, levels_);
}

bool In::MemberIs(size_t i, std::string_view name, bool fold) const {
  const std::string_view member = MemberName(i);
  return fold ? EqualFoldAscii(member, name) : member == name;
}

std::optional<In> In::Find(std::string_view name, bool fold) const {
  const Tree* found = fold ? jsonrecord::FindFolded(*json_, name) : FindExact(*json_, name);
  if (found == nullptr) return std::nullopt;
  return In(found, source_, levels_);
}

void In::Verbatim(std::string& out) const {
  if (source_ != nullptr) {
    if (std::optional<std::string_view> span = source_->Span(json_)) {
      out = *span;
      return;
    }
  }
  Raw(out);
}

base::Status Parse(std::string_view text, const Policy& policy,
                   const std::function<base::Status(In)>& read, const Shape* shape) {
  switch (policy.text) {
    case Policy::Text::kStrictDocument: {
      // The quick reader declines repeated names, long numbers and deep nesting, which are all
      // the strict parse refuses beyond the library's own, so what it reads it reads the same.
      // It is given no shape: a value left unbuilt would not decline on a name repeated inside it.
      std::vector<std::string_view> spans;
      spans.reserve(32);
      std::optional<Tree> plain = ReadPlain(text, /*whole=*/true, kMaxDepth, &spans);
      if (!plain) {
        TW_ASSIGN_OR_RETURN(Tree root, ParseStrictTree(text));
        plain = std::move(root);
        spans.clear();
      }
      Tree& root = *plain;
      const Source source =
          spans.empty() ? Source(text, &root) : Source(text, &root, std::move(spans));
      base::Status status = read(In(&root, &source));
      WipeStrings(root);
      return status;
    }
    case Policy::Text::kFirstValue: {
      std::vector<std::string_view> spans;
      spans.reserve(32);  // a value each: growing to a few dozen took several allocations
      TW_ASSIGN_OR_RETURN(
          Tree root, ParseLenientBuilt(text, /*whole=*/false, policy.bound_depth ? kMaxDepth : 0,
                                       &spans, shape, &policy));
      const Source source(text, &root, std::move(spans));
      return read(In(&root, &source));
    }
    case Policy::Text::kWholeDocument: {
      std::vector<std::string_view> spans;
      TW_ASSIGN_OR_RETURN(
          Tree root, ParseLenientBuilt(text, /*whole=*/true, policy.bound_depth ? kMaxDepth : 0,
                                       &spans, shape, &policy));
      const Source source(text, &root, std::move(spans));
      return read(In(&root, &source));
    }
  }
  return base::Fail(ErrSyntax);
}

}  // namespace internal

base::Result<Raw> ReadRaw(std::string_view text, const Policy& policy) {
  Raw raw;
  TW_RETURN_IF_ERROR(internal::Parse(text, policy, [&](internal::In in) {
    in.Raw(raw.text);
    return base::Ok();
  }));
  return raw;
}

namespace internal {

std::string Encode(const std::function<void(Out)>& write) {
  Tree root;
  write(Out(&root));
  return jsonrecord::Encode(root);
}

namespace {

bool AllNumbersFinite(const Tree& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const Tree& child : value) {
    if (!AllNumbersFinite(child)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> EncodeUnaltered(const std::function<void(Out)>& write) {
  Tree root;
  write(Out(&root));
  if (!AllNumbersFinite(root)) return std::nullopt;
  std::string text;
  try {
    // The library's strict handler refuses text that is not UTF-8 where the writer replaces it.
    text = root.dump(-1, ' ', false, Tree::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (HasVerbatim(root)) return jsonrecord::Encode(root);
  return text;
}

std::string EncodeConventional(const std::function<void(Out)>& write) {
  std::string out;
  out.reserve(kTypicalText);
  write(Out(&out));
  return out;
}

}  // namespace internal
}  // namespace jsonrecord
