#ifndef COMPANION_E2EE_CSPWIRE_TEXT_H_
#define COMPANION_E2EE_CSPWIRE_TEXT_H_

#include <cstddef>
#include <string_view>

namespace cspwire {

// The text rule of the join and login bodies: valid UTF-8, in Normalization Form C, between `min`
// and `max` bytes long, and free of C0, DEL and C1 control characters.
bool validText(std::string_view text, size_t min, size_t max);

// True when `text` (valid UTF-8) is in Normalization Form C.
bool IsNfc(std::string_view text);

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_TEXT_H_
