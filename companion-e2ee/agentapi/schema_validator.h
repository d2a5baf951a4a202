#ifndef COMPANION_E2EE_AGENTAPI_SCHEMA_VALIDATOR_H_
#define COMPANION_E2EE_AGENTAPI_SCHEMA_VALIDATOR_H_

// The bounded validator for the subset of JSON Schema that the registry's and the contract's
// definitions use. Numbers are compared as exact decimals, regular expressions run on RE2 (linear
// time on hostile values), and nothing is cached: definitions are decoded and patterns compiled
// on every use.

#include <map>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/ijson.h"

namespace agentapi {

// Definition name -> its JSON text, against which "#/$defs/<name>" resolves.
using Definitions = std::map<std::string, jsonrecord::Verbatim>;

// Schema nodes are followed at most this deep.
inline constexpr size_t kMaxSchemaDepth = 64;

// One value against one schema node; the detailed text of the first failure.
base::Status validateSchemaValue(const JsonValue& value, const JsonValue& node,
                                 const Definitions& definitions, size_t depth);

// A payload against a named definition of the embedded contract document.
base::Status ValidateContract(std::string_view definition, std::string_view payload);

}  // namespace agentapi

#endif  // COMPANION_E2EE_AGENTAPI_SCHEMA_VALIDATOR_H_
