#ifndef COMPANION_E2EE_INTERNAL_STRICTJSON_STRICT_JSON_H_
#define COMPANION_E2EE_INTERNAL_STRICTJSON_STRICT_JSON_H_

// Strict decoding of JSON documents from outside: exactly one value with nothing but white space
// after it, no duplicate object keys, no key the reader does not list, numbers that fit their
// type. A view over the strict policy of the JSON record model, for readers that walk a document
// by hand; a document of a fixed shape is better declared as a jsonrecord record and read with
// jsonrecord::ReadStrict.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace strictjson {

inline const base::Error& ErrSyntax = jsonrecord::ErrSyntax;
inline const base::Error& ErrTrailingData = jsonrecord::ErrTrailingData;
inline const base::Error& ErrDuplicateKey = jsonrecord::ErrDuplicateKey;
inline const base::Error& ErrTooDeep = jsonrecord::ErrTooDeep;
inline const base::Error& ErrNumberRange = jsonrecord::ErrNumberRange;
inline const base::Error& ErrUnknownKey = jsonrecord::ErrUnknownKey;
inline const base::Error& ErrType = jsonrecord::ErrType;
inline const base::Error& ErrTooManyElements = jsonrecord::ErrTooManyElements;

// Objects and arrays nest at most this deep.
inline constexpr size_t kMaxDepth = jsonrecord::kMaxDepth;

class Value;
using Handler = std::function<base::Status(const Value&)>;

// One object member a reader accepts, and where its value goes.
struct Member {
  std::string_view key;
  std::variant<std::string*, uint64_t*, Handler> target;
};

// A read-only view of one decoded value, valid while the `Decode` handler runs.
class Value {
 public:
  // Reads an object: each member goes to the target listed with its key, matched exactly; a
  // member whose key is not listed is refused. A listed key that is absent leaves its target.
  base::Status ReadObject(std::initializer_list<Member> members) const;
  // Reads an array of at most `max_elements` values, each through `each`, in order.
  base::Status ReadArray(size_t max_elements, const Handler& each) const;
  base::Status ReadString(std::string& out) const;
  // A non-negative integer written without fraction or exponent.
  base::Status ReadUnsigned(uint64_t& out) const;

 private:
  friend base::Status Decode(std::string_view, const Handler&);
  explicit Value(const nlohmann::ordered_json* json) : json_(json) {}
  const nlohmann::ordered_json* json_;
};

// Parses `text` as one JSON document and hands its root to `read`. The decoded strings are wiped
// when it returns.
base::Status Decode(std::string_view text, const Handler& read);

}  // namespace strictjson

#endif  // COMPANION_E2EE_INTERNAL_STRICTJSON_STRICT_JSON_H_
