#include "companion-e2ee/internal/strictjson/strict_json.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace strictjson {
namespace {

using Json = nlohmann::json;

// Builds the document itself, so that it can refuse what the library's own builder accepts: a
// repeated key (the library keeps the last), deep nesting, and integers too large for 64 bits
// (the library turns them into floating point).
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool value) override { return Put(Json(value)); }
  bool number_integer(number_integer_t value) override { return Put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Put(Json(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    if (text.find_first_of(".eE") == string_t::npos) return Fail(ErrNumberRange);
    return Put(Json(value));
  }
  bool string(string_t& value) override { return Put(Json(std::move(value))); }
  bool binary(binary_t&) override { return Fail(ErrSyntax); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& key) override {
    if (stack_.back()->contains(key)) return Fail(ErrDuplicateKey);
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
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
  Json* Place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool Put(Json value) {
    Place(std::move(value));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool Open(Json container) {
    if (stack_.size() >= kMaxDepth) return Fail(ErrTooDeep);
    stack_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  string_t key_;
  bool complete_ = false;
  std::optional<base::Error> error_;
};

// Strings of a document from outside may be secrets the reader copied out; the document's own
// copies go before it is freed. Nesting is bounded, so the recursion is too.
void WipeStrings(Json& value) {
  if (value.is_string()) {
    base::Wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& child : value) WipeStrings(child);
  }
}

}  // namespace

base::Status Value::ReadObject(std::initializer_list<Member> members) const {
  if (!json_->is_object()) return base::Fail(ErrType);
  for (const auto& [key, member_value] : json_->items()) {
    const Member* member = nullptr;
    for (const Member& candidate : members) {
      if (candidate.key == key) {
        member = &candidate;
        break;
      }
    }
    if (member == nullptr) return base::Fail(ErrUnknownKey);
    Value value(&member_value);
    base::Status status = std::visit(
        [&](const auto& target) -> base::Status {
          using Target = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, std::string*>) {
            return value.ReadString(*target);
          } else if constexpr (std::is_same_v<Target, uint64_t*>) {
            return value.ReadUnsigned(*target);
          } else {
            return target(value);
          }
        },
        member->target);
    if (!status) return status;
  }
  return base::Ok();
}

base::Status Value::ReadArray(size_t max_elements, const Handler& each) const {
  if (!json_->is_array()) return base::Fail(ErrType);
  if (json_->size() > max_elements) return base::Fail(ErrTooManyElements);
  for (const Json& element : *json_) TW_RETURN_IF_ERROR(each(Value(&element)));
  return base::Ok();
}

base::Status Value::ReadString(std::string& out) const {
  if (!json_->is_string()) return base::Fail(ErrType);
  out = json_->get_ref<const std::string&>();
  return base::Ok();
}

base::Status Value::ReadUnsigned(uint64_t& out) const {
  if (json_->is_number_unsigned()) {
    out = json_->get<uint64_t>();
    return base::Ok();
  }
  // "-0" arrives as a signed zero; every other signed integer is negative.
  if (json_->is_number_integer()) {
    if (json_->get<int64_t>() != 0) return base::Fail(ErrNumberRange);
    out = 0;
    return base::Ok();
  }
  return base::Fail(ErrType);
}

base::Status Decode(std::string_view text, const Handler& read) {
  // The library would skip a byte order mark; a document from outside has none.
  if (text.starts_with("\xEF\xBB\xBF")) return base::Fail(ErrSyntax);
  // The library takes a zero byte for the end of its input, which would hide whatever follows.
  // JSON has no raw zero byte anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return base::Fail(ErrSyntax);
  Json root;
  base::Status status;
  try {
    StrictBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      status = base::Fail(builder.error().value_or(ErrSyntax));
    }
    if (status) status = read(Value(&root));
  } catch (const std::exception&) {
    status = base::Fail(ErrSyntax);
  }
  WipeStrings(root);
  return status;
}

}  // namespace strictjson
