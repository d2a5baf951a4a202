#ifndef COMPANION_E2EE_INTERNAL_MCPCONFIG_TOML_ENTRY_H_
#define COMPANION_E2EE_INTERNAL_MCPCONFIG_TOML_ENTRY_H_

// The TOML side of the registration: the document decoded for comparison, and the entry's
// tables taken out of and written into the text line by line, so that every other byte stays.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/jsonrecord/tree.h"
#include "base/result.h"

namespace mcpconfig {

inline const base::Error& ErrTomlSyntax = base::Sentinel("toml: malformed document");
inline const base::Error& ErrTomlValue = base::Sentinel("toml: value without a TOML form");

// toml++ builds and frees a table below each dotted key part by recursion, so a header of some
// thousands of parts exhausts the stack. A key names at most one part per dot, and a table
// reaches that deep only through the header and the key of one line each, so a bound on the dots
// of every line bounds the depth; no configuration of these tools comes near it. A document
// with a longer line is refused as malformed.
inline constexpr size_t kMaxTomlDotsPerLine = 512;

// The document as JSON values. Values JSON has no form for (dates and times, floats that are not
// finite) become texts that name their kind, so that two documents still compare by value.
base::Result<jsonrecord::SortedTree> DecodeToml(std::string_view text);

// The text without the tables of `section`.`name` and those below it: a table header line starts
// or ends the skipped lines when it decodes alone as TOML; one that does not leaves the walk as
// it was.
std::string WithoutEntryTables(std::string_view text, std::string_view section,
                               std::string_view name);

// {name: entry} as TOML lines indented by two blanks, every table header placed under `section`.
base::Result<std::string> EncodeEntry(std::string_view section, std::string_view name,
                                      const jsonrecord::SortedTree& entry);

}  // namespace mcpconfig

#endif  // COMPANION_E2EE_INTERNAL_MCPCONFIG_TOML_ENTRY_H_
