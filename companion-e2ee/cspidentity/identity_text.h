#ifndef COMPANION_E2EE_CSPIDENTITY_IDENTITY_TEXT_H_
#define COMPANION_E2EE_CSPIDENTITY_IDENTITY_TEXT_H_

#include <cstddef>
#include <string_view>

namespace cspidentity {

// The text rule of realms and binding display names, stricter than the join bodies' rule: byte
// length within bounds, valid UTF-8 in Normalization Form C, no control (Cc) or format (Cf)
// character anywhere, and no White_Space character at either end. Invisible format characters
// are refused because they let two names that look the same differ.
bool validIdentityText(std::string_view text, size_t min, size_t max);

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_IDENTITY_TEXT_H_
