/*
 * Reads JSON text into values and writes values in RFC 8785 form. Text passes through the agent
 * API's bounded reader, and call arguments must then be an object before the tree is written
 * recursively, with names sorted and numbers in shortest form. A second path only checks whether
 * that writing would succeed. Both paths judge numbers with the same helper, and that keeps their
 * answers the same.
 */
#include "companion-e2ee/cspapplication/jcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/jsonrecord/conventional.h"

namespace cspapplication {
namespace {

std::string_view FaultText(agentapi::JsonFault fault) {
  if (fault == agentapi::JsonFault::kTrailing) return "trailing JSON rejected";
  return agentapi::SchemaFaultText(fault);
}

// The next UTF-16 code unit of valid UTF-8 `text` at `pos`; `low` carries the second unit of a
// pair between calls.
uint16_t NextUnit(std::string_view text, size_t& pos, uint16_t& low) {
  if (low != 0) {
    const uint16_t unit = low;
    low = 0;
    return unit;
  }
  uint32_t rune = 0;
  const size_t length = jsonrecord::DecodeUtf8(text.substr(pos), &rune);
  // A length of zero still moves one byte on, so the comparison loop always ends.
  pos += length == 0 ? 1 : length;
  if (rune < 0x10000) return static_cast<uint16_t>(rune);
  // For U+1F600 the rest is 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D, returned now, and the
  // low unit is 0xDC00 + 0x200 = 0xDE00, returned by the next call.
  rune -= 0x10000;
  low = static_cast<uint16_t>(0xDC00 + (rune & 0x3FF));
  return static_cast<uint16_t>(0xD800 + (rune >> 10));
}

// RFC 8785 orders names by UTF-16 units, which differs from the order of UTF-8 bytes. U+1F600
// starts with the unit 0xD83D and so comes before U+FB33, though its code point is larger. A text
// with a low unit still pending is not at its end, even if all its bytes are read.
bool utf16Less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  uint16_t low_a = 0, low_b = 0;
  while ((i < a.size() || low_a != 0) && (j < b.size() || low_b != 0)) {
    const uint16_t x = NextUnit(a, i, low_a);
    const uint16_t y = NextUnit(b, j, low_b);
    if (x != y) return x < y;
  }
  // Here one text is a prefix of the other, and only the shorter is less. Equal texts give false,
  // as std::sort requires.
  return (i >= a.size() && low_a == 0) && (j < b.size() || low_b != 0);
}

// The double a number's text denotes, or none when it has no finite one.
std::optional<double> jcsNumber(std::string_view text) {
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number such as 1e400 is valid JSON text but has no finite double, so it ends here.
  if (parsed.ec != std::errc() || !std::isfinite(value) ||
      std::fabs(value) > std::numeric_limits<double>::max()) {
    return std::nullopt;
  }
  return value;
}

base::Status numberToJCS(std::string& out, std::string_view text) {
  const std::optional<double> value = jcsNumber(text);
  if (!value) return base::Fail("non-finite JSON number");
  jsonrecord::AppendShortestNumber(out, *value);
  return base::Ok();
}

// What appendJCS would refuse, found without writing: its numbers are the only values it can.
bool canonicalizable(const jsonValue& value) {
  switch (value.kind) {
    case jsonValue::Kind::kNumber:
      return jcsNumber(value.text).has_value();
    case jsonValue::Kind::kArray:
      return std::ranges::all_of(value.items, canonicalizable);
    case jsonValue::Kind::kObject:
      return std::ranges::all_of(value.members, [](const agentapi::JsonMember& member) {
        return canonicalizable(member.value);
      });
    default:
      return true;
  }
}

// Null stands for arguments that are absent as well as for text that didn't parse.
bool argumentsObject(const jsonValue* arguments) {
  return arguments != nullptr && arguments->kind == jsonValue::Kind::kObject;
}

void appendJCSString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

base::Result<jsonValue> parseJSON(std::string_view text) {
  auto value = agentapi::ReadBoundedJson(text);
  if (!value) return base::Fail(std::string(FaultText(value.error())));
  return std::move(*value);
}

// On failure `out` keeps what was written up to that point, so the caller must discard it.
base::Status appendJCS(std::string& out, const jsonValue& value) {
  using Kind = jsonValue::Kind;
  switch (value.kind) {
    case Kind::kNull:
      out += "null";
      return base::Ok();
    case Kind::kBoolean:
      out += value.boolean ? "true" : "false";
      return base::Ok();
    case Kind::kNumber:
      return numberToJCS(out, value.text);
    case Kind::kString:
      appendJCSString(out, value.text);
      return base::Ok();
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out += ',';
        TW_RETURN_IF_ERROR(appendJCS(out, value.items[i]));
      }
      out += ']';
      return base::Ok();
    case Kind::kObject: {
      // Sorts pointers, which leaves the parsed value in its own order and copies no subtree.
      std::vector<const agentapi::JsonMember*> members;
      members.reserve(value.members.size());
      for (const agentapi::JsonMember& member : value.members) members.push_back(&member);
      // Names are unique, so the order is total.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return utf16Less(a->name, b->name); });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        appendJCSString(out, members[i]->name);
        out += ':';
        TW_RETURN_IF_ERROR(appendJCS(out, members[i]->value));
      }
      out += '}';
      return base::Ok();
    }
  }
  return base::Fail("unknown JSON value");
}

base::Result<base::Bytes> CanonicalizeArguments(std::string_view arguments) {
  auto value = parseJSON(arguments);
  // A parse error becomes null here, so the caller gets the text about the required object and not
  // the reader's own.
  return canonicalArguments(value ? &*value : nullptr);
}

base::Result<base::Bytes> canonicalArguments(const jsonValue* arguments) {
  if (!argumentsObject(arguments)) return base::Fail("bounded I-JSON arguments object required");
  std::string out;
  if (!appendJCS(out, *arguments)) return base::Fail("RFC 8785 arguments rejected");
  return base::Bytes(out.begin(), out.end());
}

// Makes the same checks in the same order and with the same texts as canonicalArguments.
base::Status checkCanonicalArguments(const jsonValue* arguments) {
  if (!argumentsObject(arguments)) return base::Fail("bounded I-JSON arguments object required");
  if (!canonicalizable(*arguments)) return base::Fail("RFC 8785 arguments rejected");
  return base::Ok();
}

}  // namespace cspapplication
