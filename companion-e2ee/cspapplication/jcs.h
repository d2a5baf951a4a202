#ifndef COMPANION_E2EE_CSPAPPLICATION_JCS_H_
#define COMPANION_E2EE_CSPAPPLICATION_JCS_H_

// Every JSON payload of the Link application protocol is read here first, by the agent API's
// bounded I-JSON reader under this protocol's texts, so that limits, duplicate names, surrogates
// and number ranges are enforced in one place; call arguments are then put into their RFC 8785
// canonical form, which is what a parsed call request hands on.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/ijson.h"

namespace cspapplication {

// A parsed value: numbers keep their text, which the canonical writer turns into the double it
// denotes.
using jsonValue = agentapi::JsonValue;

base::Result<jsonValue> parseJSON(std::string_view text);

// The RFC 8785 form of a call's arguments, which must be a JSON object.
base::Result<base::Bytes> CanonicalizeArguments(std::string_view arguments);
// The same for arguments already parsed (null when absent), as a part of the request read whole.
base::Result<base::Bytes> canonicalArguments(const jsonValue* arguments);
// Whether canonicalArguments would accept them, without writing the canonical form, for a
// sender whose arguments travel as they are written.
base::Status checkCanonicalArguments(const jsonValue* arguments);

// The canonical form of any parsed value.
base::Status appendJCS(std::string& out, const jsonValue& value);

}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_JCS_H_
