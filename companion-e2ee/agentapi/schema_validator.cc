/*
 * Checks JSON text against JSON Schema nodes drawn from a map of named definitions. The Registry
 * methods and ValidateContract pick a definition by name, decode both the payload and the schema
 * text, and start validateSchemaValue at depth 0. That function resolves references and value-wide
 * keywords, then hands over to helpers chosen by the declared type, which call back into it for
 * object members and array items. The same definitions map goes down through every level
 * unchanged, while depth grows by one per step. Failures come back as a status, and the first one
 * met ends the check except inside oneOf.
 */
#include "companion-e2ee/agentapi/schema_validator.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/jsonrecord/conventional.h"
#include "companion-e2ee/agentapi/decimal.h"
#include "companion-e2ee/agentapi/registry.h"

namespace agentapi {
namespace {

using Kind = JsonValue::Kind;

base::Status Reject(std::string_view text) { return base::Fail(std::string(text)); }

// The compact standard encoding by which arrays and objects are compared: members sorted by
// name, numbers as written.
void AppendComparable(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBoolean:
      out += value.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      out += value.text;
      return;
    case Kind::kString:
      jsonrecord::AppendConventionalString(out, value.text);
      return;
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out += ',';
        AppendComparable(out, value.items[i]);
      }
      out += ']';
      return;
    case Kind::kObject: {
      // Sorting pointers leaves the const value untouched and copies no members. Objects
      // {"b":1,"a":2} and {"a":2,"b":1} both come out as {"a":2,"b":1}, so member order does not
      // affect equality.
      std::vector<const JsonMember*> members;
      for (const JsonMember& member : value.members) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        jsonrecord::AppendConventionalString(out, members[i]->name);
        out += ':';
        AppendComparable(out, members[i]->value);
      }
      out += '}';
      return;
    }
  }
}

// Equality behind const, enum and uniqueItems. Values of different kinds are never equal, so the
// string "1" does not match the number 1.
bool Equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.boolean == b.boolean;
    case Kind::kString:
      return a.text == b.text;
    case Kind::kNumber: {
      const auto x = Decimal::Parse(a.text);
      const auto y = Decimal::Parse(b.text);
      // Two top-level numbers are compared as decimals, not as text. If either text fails to
      // parse, the result is false, even when the two texts are identical.
      return x && y && *x == *y;
    }
    case Kind::kArray:
    case Kind::kObject: {
      std::string x, y;
      AppendComparable(x, a);
      AppendComparable(y, b);
      return x == y;
    }
  }
  return false;
}

// A count keyword takes effect only as a non-negative base-10 integer that fits 64 bits.
std::optional<uint64_t> Count(const JsonValue& node, std::string_view keyword) {
  const JsonValue* value = node.Find(keyword);
  if (value == nullptr || value->kind != Kind::kNumber) return std::nullopt;
  const std::string& text = value->text;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t count = 0;
  // A value too large for count sets error, and the end test confirms that the whole text was
  // consumed.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uint64_t>(count);
}

// Reads a numeric limit for NumberChecks. Unlike Count it has no digits-only filter and leaves the
// whole text to Decimal; nullopt means there is no limit to apply.
std::optional<Decimal> Bound(const JsonValue& node, std::string_view keyword) {
  const JsonValue* value = node.Find(keyword);
  if (value == nullptr || value->kind != Kind::kNumber) return std::nullopt;
  return Decimal::Parse(value->text);
}

// Reads exactly count ASCII digits starting at pos, so "07" becomes 0, then 7. It checks the range
// itself before touching the text, and returns false if the text is too short or holds another
// character; out is meaningful only on true.
bool Digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// RFC 3339 date and time: optional fractional seconds, "Z" or a numeric offset.
bool IsDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The order matters: the length test must precede the fixed-position reads of text[4] to
  // text[16]. Twenty characters is the shortest accepted form, as in 2024-01-01T00:00:00Z.
  // Short-circuiting also means that all six numbers are set once this condition is passed.
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return false;
  }
  // February is listed with 29 days; the separate leap test below turns day 29 away in other
  // years. By that rule 2000 is a leap year and 1900 is not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range has to be tested first because month - 1 indexes kDays. A seconds value of 60
  // is refused, so leap seconds do not pass.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // Position 19 follows the seconds and exists because of the length test above. For
  // 2024-02-29T10:15:30.5+05:30 the fraction loop moves pos from 20 to 21, and 21 + 6 equals the
  // length of 27.
  size_t pos = 19;
  if (text[pos] == '.') {
    const size_t begin = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A dot must be followed by at least one digit.
    if (pos == begin) return false;
  }
  if (pos < text.size() && text[pos] == 'Z') return pos + 1 == text.size();
  int offset_hour, offset_minute;
  // The offset must be exactly six characters and end the text. Testing that first keeps the reads
  // at pos and pos + 3 in range when the fraction ran to the end of the string.
  return pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
         Digits(text, pos + 1, 2, offset_hour) && text[pos + 3] == ':' &&
         Digits(text, pos + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

// Applies the string keywords in turn. Lengths are counted with CodePoints rather than in bytes,
// and both limits are inclusive.
base::Status StringChecks(const JsonValue& value, const JsonValue& node) {
  const size_t length = CodePoints(value.text);
  if (auto most = Count(node, "maxLength"); most && length > *most) {
    return Reject("schema string too long");
  }
  if (auto least = Count(node, "minLength"); least && length < *least) {
    return Reject("schema string too short");
  }
  if (const JsonValue* pattern = node.Find("pattern");
      pattern != nullptr && pattern->kind == Kind::kString) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 compiled(pattern->text, options);
    // PartialMatch searches anywhere in the text, so pattern b accepts abc unless the schema
    // anchors it with ^ and $. A pattern that RE2 cannot compile rejects the value instead of
    // being ignored.
    if (!compiled.ok() || !RE2::PartialMatch(value.text, compiled)) {
      return Reject("schema string pattern rejected");
    }
  }
  if (const JsonValue* format = node.Find("format"); format != nullptr) {
    // Any format other than date-time is an error, so a schema that names a new format fails for
    // string values until a check is added here.
    if (format->kind != Kind::kString || format->text != "date-time") {
      return Reject("schema string format unsupported");
    }
    if (!IsDateTime(value.text)) return Reject("schema date-time rejected");
  }
  return base::Ok();
}

// The integer flag adds the safe-range test on top of the bounds, which are inclusive: with
// minimum 5, the value 5 passes and 4 does not.
base::Status NumberChecks(const JsonValue& value, const JsonValue& node, bool integer) {
  const std::optional<Decimal> number = Decimal::Parse(value.text);
  if (!number) return Reject("schema number rejected");
  if (integer && !number->FitsSafeInteger()) {
    return Reject("schema integer outside safe I-JSON range");
  }
  if (auto least = Bound(node, "minimum"); least && *number < *least) {
    return Reject("schema number below minimum");
  }
  if (auto most = Bound(node, "maximum"); most && *number > *most) {
    return Reject("schema number above maximum");
  }
  return base::Ok();
}

// Checks the member count and required names first, then each member. Every nested value is
// validated one level deeper.
base::Status ObjectChecks(const JsonValue& value, const JsonValue& node,
                          const Definitions& definitions, size_t depth) {
  if (auto most = Count(node, "maxProperties"); most && value.members.size() > *most) {
    return Reject("schema object too large");
  }
  if (auto least = Count(node, "minProperties"); least && value.members.size() < *least) {
    return Reject("schema object too small");
  }
  if (const JsonValue* required = node.Find("required");
      required != nullptr && required->kind == Kind::kArray) {
    for (const JsonValue& name : required->items) {
      if (name.kind != Kind::kString) return Reject("schema required property rejected");
      if (value.Find(name.text) == nullptr) return Reject("schema required property missing");
    }
  }
  const JsonValue* names = node.Find("propertyNames");
  const JsonValue* properties = node.Find("properties");
  const JsonValue* additional = node.Find("additionalProperties");
  for (const JsonMember& member : value.members) {
    if (names != nullptr && names->kind == Kind::kObject) {
      // The member name is wrapped as a string value so that propertyNames can be an ordinary
      // schema node, using pattern or maxLength like any other string.
      JsonValue name;
      name.kind = Kind::kString;
      name.text = member.name;
      TW_RETURN_IF_ERROR(validateSchemaValue(name, *names, definitions, depth + 1));
    }
    const JsonValue* property = properties != nullptr && properties->kind == Kind::kObject
                                    ? properties->Find(member.name)
                                    : nullptr;
    // A name listed in properties is judged by its own schema alone; additionalProperties is
    // consulted only for the rest. There, absent or true admits the member, false rejects it, an
    // object is used as its schema, and anything else is an error.
    if (property != nullptr) {
      TW_RETURN_IF_ERROR(validateSchemaValue(member.value, *property, definitions, depth + 1));
    } else if (additional == nullptr ||
               (additional->kind == Kind::kBoolean && additional->boolean)) {
      continue;
    } else if (additional->kind == Kind::kBoolean) {
      return Reject("schema additional property rejected");
    } else if (additional->kind == Kind::kObject) {
      TW_RETURN_IF_ERROR(validateSchemaValue(member.value, *additional, definitions, depth + 1));
    } else {
      return Reject("schema additionalProperties rejected");
    }
  }
  return base::Ok();
}

base::Status ArrayChecks(const JsonValue& value, const JsonValue& node,
                         const Definitions& definitions, size_t depth) {
  if (auto most = Count(node, "maxItems"); most && value.items.size() > *most) {
    return Reject("schema array too large");
  }
  if (auto least = Count(node, "minItems"); least && value.items.size() < *least) {
    return Reject("schema array too small");
  }
  if (const JsonValue* unique = node.Find("uniqueItems");
      unique != nullptr && unique->kind == Kind::kBoolean && unique->boolean) {
    // Compares each item with those before it, so the cost grows with the square of the array
    // length: 4 distinct items take 6 comparisons.
    for (size_t i = 0; i < value.items.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (Equal(value.items[i], value.items[j])) return Reject("schema array item repeated");
      }
    }
  }
  // One schema node serves all items. A node that is not an object is refused by
  // validateSchemaValue, though only once there is an item to check.
  if (const JsonValue* items = node.Find("items"); items != nullptr) {
    for (const JsonValue& item : value.items) {
      TW_RETURN_IF_ERROR(validateSchemaValue(item, *items, definitions, depth + 1));
    }
  }
  return base::Ok();
}

base::Status TypeChecks(const JsonValue& value, const JsonValue& node,
                        const Definitions& definitions, size_t depth) {
  const JsonValue* type = node.Find("type");
  if (type == nullptr || type->kind != Kind::kString) {
    // With no type to go by, the value's own kind decides, and a string still gets its length,
    // pattern and format keywords.
    return value.kind == Kind::kString ? StringChecks(value, node) : base::Ok();
  }
  const std::string& name = type->text;
  if (name == "string") {
    if (value.kind != Kind::kString) return Reject("schema string required");
    return StringChecks(value, node);
  }
  if (name == "number" || name == "integer") {
    const bool integer = name == "integer";
    if (value.kind != Kind::kNumber) return Reject("schema number required");
    if (integer) {
      // Wholeness is decided by Decimal before the range and bounds are looked at, so a fractional
      // value is reported as a wrong type.
      const auto number = Decimal::Parse(value.text);
      if (!number || !number->IsWhole()) return Reject("schema number required");
    }
    return NumberChecks(value, node, integer);
  }
  if (name == "boolean") {
    return value.kind == Kind::kBoolean ? base::Ok() : Reject("schema boolean required");
  }
  if (name == "object") {
    if (value.kind != Kind::kObject) return Reject("schema object required");
    return ObjectChecks(value, node, definitions, depth);
  }
  if (name == "array") {
    if (value.kind != Kind::kArray) return Reject("schema array required");
    return ArrayChecks(value, node, definitions, depth);
  }
  // Type names not handled above, including "null", end in rejection rather than being let
  // through.
  return Reject("unsupported schema type");
}

// The contract document's definitions; its other members are not needed.
struct ContractDocument {
  Definitions definitions;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("$defs", &ContractDocument::definitions),
  };
};

}  // namespace

// Central recursive step. Keywords are cumulative: after oneOf, const and enum pass, the type
// checks still run on the same node.
base::Status validateSchemaValue(const JsonValue& value, const JsonValue& node,
                                 const Definitions& definitions, size_t depth) {
  // Reference hops count towards the depth as well, so a definition that refers to itself ends in
  // this rejection instead of recursing without end.
  if (depth > kMaxSchemaDepth) return Reject("schema nesting rejected");
  if (node.kind != Kind::kObject) return Reject("schema node rejected");
  if (const JsonValue* ref = node.Find("$ref"); ref != nullptr && ref->kind == Kind::kString) {
    constexpr std::string_view kPrefix = "#/$defs/";
    // Only references into the definitions map are followed, and the prefix alone is refused
    // because it names nothing. "#/$defs/Item" looks up "Item".
    if (ref->text.size() <= kPrefix.size() || !ref->text.starts_with(kPrefix)) {
      return Reject("external schema reference rejected");
    }
    const auto found = definitions.find(ref->text.substr(kPrefix.size()));
    if (found == definitions.end()) return Reject("schema reference unavailable");
    // Definitions hold schema text, decoded anew on each use. target stays alive through the
    // recursive call that refers to it.
    TW_ASSIGN_OR_RETURN(const JsonValue target, decodeSchemaJSON(found->second.text));
    // Returning here means a node with $ref is judged solely by its target; keywords beside the
    // reference are not read.
    return validateSchemaValue(value, target, definitions, depth + 1);
  }
  if (const JsonValue* one_of = node.Find("oneOf");
      one_of != nullptr && one_of->kind == Kind::kArray) {
    size_t accepted = 0;
    for (const JsonValue& alternative : one_of->items) {
      // A failing alternative counts as zero and its error is dropped. Exactly one must succeed,
      // so no match, two matches or an empty list all reject.
      accepted += validateSchemaValue(value, alternative, definitions, depth + 1).has_value();
    }
    if (accepted != 1) return Reject("schema alternative rejected");
  }
  if (const JsonValue* constant = node.Find("const");
      constant != nullptr && !Equal(value, *constant)) {
    return Reject("schema constant rejected");
  }
  if (const JsonValue* options = node.Find("enum");
      options != nullptr && options->kind == Kind::kArray &&
      std::none_of(options->items.begin(), options->items.end(),
                   [&](const JsonValue& option) { return Equal(value, option); })) {
    return Reject("schema enum rejected");
  }
  return TypeChecks(value, node, definitions, depth);
}

// Validates call arguments for a named operation. Unknown operations, absent schemas and
// undecodable schemas have their own messages, whereas malformed arguments and schema mismatches
// share one, and the inner reason is not passed on.
base::Status Registry::ValidateArguments(std::string_view operation,
                                         std::string_view arguments) const {
  const auto op = std::find_if(operations.begin(), operations.end(),
                               [&](const Operation& o) { return o.name == operation; });
  if (op == operations.end()) return Reject("agent operation unavailable");
  const auto schema = definitions.find(op->schema);
  if (schema == definitions.end()) return Reject("agent operation schema unavailable");
  const auto value = decodeSchemaJSON(arguments);
  if (!value) return Reject("agent operation arguments rejected");
  const auto node = decodeSchemaJSON(schema->second.text);
  if (!node) return Reject("agent operation schema rejected");
  if (!validateSchemaValue(*value, *node, definitions, 0)) {
    return Reject("agent operation arguments rejected");
  }
  return base::Ok();
}

base::Status Registry::ValidateCompletedResponse(std::string_view operation,
                                                 std::string_view response) const {
  const auto op = std::find_if(operations.begin(), operations.end(),
                               [&](const Operation& o) { return o.name == operation; });
  // The contains test must come before the at() lookup below, which would throw on a missing key.
  // An operation with an empty response_schema is reported as having none.
  if (op == operations.end() || op->response_schema.empty() ||
      !definitions.contains(op->response_schema)) {
    return Reject("agent operation response schema unavailable");
  }
  const auto value = decodeSchemaJSON(response);
  const auto node = decodeSchemaJSON(definitions.at(op->response_schema).text);
  // Short-circuiting ensures both decodes succeeded before either result is dereferenced.
  if (!value || !node || !validateSchemaValue(*value, *node, definitions, 0)) {
    return Reject("agent operation response rejected");
  }
  return base::Ok();
}

// Checks a payload against one definition of the embedded contract, without a Registry. The
// contract is read again on each call, and the local copy supplies both the chosen node and any
// definitions it refers to.
base::Status ValidateContract(std::string_view definition, std::string_view payload) {
  ContractDocument contract;
  if (!jsonrecord::Read(EmbeddedContractDocument(), contract, jsonrecord::Policy::kKnownNames)) {
    return Reject("agent contract unavailable");
  }
  const auto found = contract.definitions.find(std::string(definition));
  if (found == contract.definitions.end()) return Reject("agent contract definition unavailable");
  const auto value = decodeSchemaJSON(payload);
  const auto node = decodeSchemaJSON(found->second.text);
  if (!value || !node || !validateSchemaValue(*value, *node, contract.definitions, 0)) {
    return Reject("agent contract payload rejected");
  }
  return base::Ok();
}

}  // namespace agentapi
