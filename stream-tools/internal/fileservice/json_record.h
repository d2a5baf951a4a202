#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_JSON_RECORD_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_JSON_RECORD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "base/result.h"

// The file service's own JSON conventions, shared by every method it answers. They are lenient
// on purpose, unlike the link program's strict reader: clients written against older services
// send extra members and members in other letter cases, and a body is read only up to the end of
// its first value.
namespace fileservice {

// Members keep their order, so that records are written in record order. The service's records
// declare their members with the JSON record model and are read by its lenient policy.
using Json = jsonrecord::Tree;

inline const base::Error& ErrMalformedJson = base::Sentinel("malformed json");

// Reads the first JSON value of `text`; whatever follows it is not looked at. Of a member name
// that occurs twice in one object the last occurrence counts, and the members keep the order in
// which their counting occurrence appeared.
base::Result<Json> DecodeFirstValue(std::string_view text);

// The one writer: compact, members in the order they were added, text that is not UTF-8 written
// with replacement characters rather than refused.
std::string EncodeJson(const Json& value);

// A lenient reader of single members, for arguments that are checked one by one rather than
// declared as a record: member names are matched without regard to letter
// case (the last match counts), members it is not asked for are ignored, and a null member counts
// as absent. A member of the wrong type marks the record invalid; callers read every member they
// need and then look at `ok()` once.
class RecordReader {
 public:
  // An absent record or JSON null reads as the empty record; anything but an object is invalid.
  explicit RecordReader(const Json* value);

  bool ok() const { return ok_; }
  // The member under `key`, or null when it is absent or JSON null.
  const Json* Find(std::string_view key) const;
  // The member under `key` as it came, JSON null included; null only when it is absent.
  const Json* FindRaw(std::string_view key) const;

  void String(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void Int64(std::string_view key, int64_t* out);
  void Uint64(std::string_view key, uint64_t* out);
  void OptionalInt64(std::string_view key, std::optional<int64_t>* out);
  void StringList(std::string_view key, std::vector<std::string>* out);
  void StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // A nested record; absent leaves `out` null.
  void Object(std::string_view key, const Json** out);

 private:
  template <typename T>
  void Take(std::string_view key, T* out);

  const Json* object_ = nullptr;
  bool ok_ = true;
};

// The tree of one of the service's records, to be placed in an answer.
template <jsonrecord::Record T>
Json ToJson(const T& record) {
  return jsonrecord::ToTree(record);
}

// True for an absent record, JSON null and `{}` alike: what "no arguments" means.
bool IsEmptyArgs(const Json* args);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_JSON_RECORD_H_
