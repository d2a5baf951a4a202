#ifndef COMPANION_E2EE_AGENTAPI_IJSON_H_
#define COMPANION_E2EE_AGENTAPI_IJSON_H_

// The bounded I-JSON reader: every argument, response and agent API document is read by it
// before a schema looks at it, so that hostile input meets the same limits everywhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agentapi {

inline constexpr size_t kMaxJsonBytes = 60000;
inline constexpr size_t kMaxJsonDepth = 16;
inline constexpr size_t kMaxJsonItems = 1024;
inline constexpr size_t kMaxJsonMembers = 128;

struct JsonMember;

// One decoded value. Numbers keep their text as written; strings are unescaped.
struct JsonValue {
  enum class Kind : uint8_t { kNull, kBoolean, kString, kNumber, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the string, or the number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in document order, names unique

  // The member of that name, or null (also for a value that is no object).
  const JsonValue* Find(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Why a text was refused. Readers of other protocols map these to their own texts.
enum class JsonFault : uint8_t {
  kBounds,         // empty, too long or not UTF-8
  kUnicodeEscape,  // \u without four hexadecimal digits
  kLoneHighSurrogate,
  kSurrogatePair,
  kLoneLowSurrogate,
  kToken,
  kNumber,  // no finite double
  kNesting,
  kArrayLimit,
  kArrayTerminator,
  kObjectLimit,
  kObjectName,
  kDuplicateName,
  kObjectTerminator,
  kTrailing,
};

// Reads exactly one value within the bounds above.
std::expected<JsonValue, JsonFault> ReadBoundedJson(std::string_view text);

// The agent schema reader's text for a fault.
std::string_view SchemaFaultText(JsonFault fault);

// ReadBoundedJson with the schema reader's texts.
base::Result<JsonValue> decodeSchemaJSON(std::string_view text);

// The number of Unicode code points of valid UTF-8 text.
size_t CodePoints(std::string_view text);

}  // namespace agentapi

#endif  // COMPANION_E2EE_AGENTAPI_IJSON_H_
