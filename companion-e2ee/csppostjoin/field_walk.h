#ifndef COMPANION_E2EE_CSPPOSTJOIN_FIELD_WALK_H_
#define COMPANION_E2EE_CSPPOSTJOIN_FIELD_WALK_H_

// For tests: the fields of a record as its declaration lists them, and a change of one field by
// name, so that "change any one field" tests follow the declaration instead of a list of their own.
// A change keeps a field's length and kind: a byte string gets its last byte flipped, a number
// grows by one, a text gets a letter more (a channel or a route role becomes the other one).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/declaration_list.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csppostjoin::testing {

inline void Change(uint64_t& v) { ++v; }
inline void Change(uint32_t& v) { ++v; }
inline void Change(std::string& v) {
  if (v == "test") {
    v = "production";
  } else if (v == "production") {
    v = "test";
  } else if (v == "primary_login") {
    v = "status2_normal_retry";
  } else if (v == "status2_normal_retry") {
    v = "primary_login";
  } else {
    v += "x";
  }
}
inline void Change(cspidentity::Realm& v) { v = cspidentity::Realm(v.text() + "x"); }
inline void Change(cspidentity::PublicID& v) { v = cspidentity::PublicID(v.value() + 1); }
inline void Change(cspwire::ByteString& v) {
  if (v.empty()) {
    v = cspwire::ByteString{1};
  } else {
    v.Mutable().back() ^= 0x01;
  }
}

template <typename T>
std::vector<std::string_view> FieldNames() {
  return base::ApplyDeclarations(
      [](const auto&... spec) { return std::vector<std::string_view>{spec.name...}; },
      T::kFields.specs);
}

// Changes the field named `name`; false when the record has none.
template <typename T>
bool ChangeField(T& record, std::string_view name) {
  bool found = false;
  base::ApplyDeclarations(
      [&](const auto&... spec) {
        (
            [&] {
              if (!found && name == spec.name) {
                found = true;
                Change(record.*(spec.member));
              }
            }(),
            ...);
      },
      T::kFields.specs);
  return found;
}

}  // namespace csppostjoin::testing

#endif  // COMPANION_E2EE_CSPPOSTJOIN_FIELD_WALK_H_
