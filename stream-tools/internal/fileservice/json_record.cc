#include "stream-tools/internal/fileservice/json_record.h"

#include <utility>

namespace fileservice {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// Builds the document itself so that a repeated member replaces the earlier one and moves to
// the place of its last occurrence, which the case-insensitive lookup relies on.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() override { return Add(Json(nullptr)); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(Json(v)); }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return started_ && open_.empty(); }

 private:
  Json* Place(Json value) {
    if (open_.empty()) {
      if (started_) return nullptr;
      started_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    parent.erase(key_);
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(Json value) { return Place(std::move(value)) != nullptr; }
  bool Open(Json value) {
    Json* slot = Place(std::move(value));
    if (slot == nullptr) return false;
    open_.push_back(slot);
    return true;
  }
  bool Close() {
    if (open_.empty()) return false;
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  std::string key_;
  bool started_ = false;
};

}  // namespace

base::Result<Json> DecodeFirstValue(std::string_view text) {
  Json root;
  Builder builder(root);
  bool parsed = false;
  try {
    parsed =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/false);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !builder.complete()) return base::Fail(ErrMalformedJson);
  return root;
}

std::string EncodeJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

RecordReader::RecordReader(const Json* value) {
  if (value == nullptr || value->is_null()) return;
  if (!value->is_object()) {
    ok_ = false;
    return;
  }
  object_ = value;
}

const Json* RecordReader::FindRaw(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, member] : object_->items()) {
    if (EqualFoldAscii(name, key)) found = &member;
  }
  return found;
}

const Json* RecordReader::Find(std::string_view key) const {
  const Json* found = FindRaw(key);
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

void RecordReader::String(std::string_view key, std::string* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    ok_ = false;
    return;
  }
  *out = v->get<std::string>();
}

void RecordReader::Bool(std::string_view key, bool* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) {
    ok_ = false;
    return;
  }
  *out = v->get<bool>();
}

void RecordReader::Int64(std::string_view key, int64_t* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    ok_ = false;
  }
}

void RecordReader::Uint64(std::string_view key, uint64_t* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    ok_ = false;
  }
}

void RecordReader::OptionalInt64(std::string_view key, std::optional<int64_t>* out) {
  if (Find(key) == nullptr) return;
  int64_t value = 0;
  Int64(key, &value);
  if (ok_) *out = value;
}

void RecordReader::StringList(std::string_view key, std::vector<std::string>* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    ok_ = false;
    return;
  }
  std::vector<std::string> list;
  for (const Json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      ok_ = false;
      return;
    }
  }
  *out = std::move(list);
}

void RecordReader::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_object()) {
    ok_ = false;
    return;
  }
  std::map<std::string, std::string> map;
  for (const auto& [name, item] : v->items()) {
    if (item.is_null()) {
      map[name];
    } else if (item.is_string()) {
      map[name] = item.get<std::string>();
    } else {
      ok_ = false;
      return;
    }
  }
  *out = std::move(map);
}

void RecordReader::Object(std::string_view key, const Json** out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_object()) {
    ok_ = false;
    return;
  }
  *out = v;
}

bool IsEmptyArgs(const Json* args) {
  return args == nullptr || args->is_null() || (args->is_object() && args->empty());
}

}  // namespace fileservice
