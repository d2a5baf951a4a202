#ifndef COMPANION_E2EE_CSPWIRE_LABEL_H_
#define COMPANION_E2EE_CSPWIRE_LABEL_H_

#include <initializer_list>
#include <string_view>

#include "base/bytes.h"

namespace cspwire {

// The input of every signature, digest, MAC and key derivation: the label, one zero byte, then the
// payload. A label of several parts (a proof-of-possession label and its role name) ends each part
// with its own zero byte. The buffer wipes itself, since such inputs often hold key material.
base::SecureBytes LabeledInput(std::string_view label, base::ByteSpan payload);
base::SecureBytes LabeledInput(std::initializer_list<std::string_view> label_parts,
                               base::ByteSpan payload);

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_LABEL_H_
