// Public IDs typed by people and bindings received from peers and the Registry: parsing and
// validation must never crash, and what they accept must keep its one text and byte form.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspwire/exact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = cspidentity::ParsePublicID(text)) {
    if (!id->Validate() || (text != id->Wire() && text != id->String())) std::abort();
  }
  cspidentity::Binding binding;
  if (cspwire::UnmarshalExact(base::ByteSpan(data, size), binding) && binding.Validate()) {
    auto locator = cspidentity::BindingLocator(binding);
    if (!locator || locator->size() != 64 || binding.FingerprintText().size() != 52) {
      std::abort();
    }
  }
  return 0;
}
