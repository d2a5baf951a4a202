#ifndef COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_EDIT_H_
#define COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_EDIT_H_

// The steps of a registration on a document's bytes, without files: decoding for comparison,
// the desired entry, and the edit of the text.

#include <optional>
#include <string>
#include <string_view>

#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"

namespace mcpconfig {

using Json = jsonrecord::SortedTree;

// The document as values (an object); blank bytes are an empty one.
base::Result<Json> decode(const Client& client, std::string_view bytes);

// The section of MCP servers of a decoded document; an empty object when it is absent.
base::Result<Json> sectionOf(const Client& client, const Json& document);

// The entry written for `executable`, keeping every key of `existing` (an object, maybe empty).
Json desiredEntry(const Client& client, std::string_view executable, const Json& existing);

// The absolute start program that an entry names, or empty.
std::string commandOf(const Json& entry);

// The bytes with the entry replaced by `entry`, or removed when there is none.
base::Result<std::string> editDocument(const Client& client, std::string_view bytes,
                                       const std::optional<Json>& entry);
base::Result<std::string> editTOML(const Client& client, std::string_view bytes,
                                   const std::optional<Json>& entry);

}  // namespace mcpconfig

#endif  // COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_EDIT_H_
