/*
 * Joins label parts, each closed by a zero byte, and a payload into one self-wiping buffer.
 */
#include "companion-e2ee/cspwire/label.h"

namespace cspwire {

base::SecureBytes LabeledInput(std::string_view label, base::ByteSpan payload) {
  // The braces pick the overload below; without them this would call itself forever.
  return LabeledInput({label}, payload);
}

base::SecureBytes LabeledInput(std::initializer_list<std::string_view> label_parts,
                               base::ByteSpan payload) {
  size_t size = payload.size();
  for (std::string_view part : label_parts) size += part.size() + 1;
  base::SecureBytes out;
  // Reserving the full size avoids regrowth while key material is appended.
  out.reserve(size);
  for (std::string_view part : label_parts) {
    base::Append(out, base::AsBytes(part));
    out.push_back(0x00);
  }
  base::Append(out, payload);
  return out;
}

}  // namespace cspwire
