/*
 * Reads loosely typed JSON arguments into C++ values. A RecordReader is built on one value and its
 * typed getters are called per member; a wrong type doesn't stop the reading but clears a shared
 * flag, so one check after the last getter covers them all.
 */
#include "stream-tools/internal/fileservice/json_record.h"

#include <utility>

namespace fileservice {

base::Result<Json> DecodeFirstValue(std::string_view text) {
  auto value = jsonrecord::ParseFirstValue(text);
  if (!value) return base::Fail(ErrMalformedJson);
  return std::move(*value);
}

std::string EncodeJson(const Json& value) { return jsonrecord::Encode(value); }

RecordReader::RecordReader(const Json* value) {
  // An absent or null value passes as a record without members; a list, text or number is an
  // error.
  if (value == nullptr || value->is_null()) return;
  if (!value->is_object()) {
    ok_ = false;
    return;
  }
  object_ = value;
}

// Unlike Find, this returns a member that is explicitly null, so a caller can tell it from a
// missing one.
const Json* RecordReader::FindRaw(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  return jsonrecord::FindFolded(*object_, key);
}

const Json* RecordReader::Find(std::string_view key) const {
  const Json* found = FindRaw(key);
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

template <typename T>
void RecordReader::Take(std::string_view key, T* out) {
  const Json* v = Find(key);
  // A missing or null member leaves `*out` alone, so a default set beforehand survives.
  if (v != nullptr && !jsonrecord::ReadValue(*v, *out, jsonrecord::Policy::kLenient)) ok_ = false;
}

void RecordReader::String(std::string_view key, std::string* out) { Take(key, out); }
void RecordReader::Bool(std::string_view key, bool* out) { Take(key, out); }
void RecordReader::Int64(std::string_view key, int64_t* out) { Take(key, out); }
void RecordReader::Uint64(std::string_view key, uint64_t* out) { Take(key, out); }
void RecordReader::OptionalInt64(std::string_view key, std::optional<int64_t>* out) {
  Take(key, out);
}
void RecordReader::StringList(std::string_view key, std::vector<std::string>* out) {
  Take(key, out);
}
void RecordReader::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  Take(key, out);
}

// `*out` points into the reader's own JSON tree and is valid only as long as that tree.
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
  // An empty list isn't empty arguments: [] gives false, {} and null give true.
  return args == nullptr || args->is_null() || (args->is_object() && args->empty());
}

}  // namespace fileservice
