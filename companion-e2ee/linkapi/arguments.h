#ifndef COMPANION_E2EE_LINKAPI_ARGUMENTS_H_
#define COMPANION_E2EE_LINKAPI_ARGUMENTS_H_

// Free-form JSON objects of the service (argument maps, result objects) as the service reads
// them: numbers as 64-bit floating point, a repeated name's last value, keys in ascending order.
// Only the service's own sources include this header; it brings the JSON library with it.

#include <string>
#include <string_view>

#include "base/jsonrecord/tree.h"

namespace linkapi {

// The object that `text` holds; an empty object for anything else, null included.
jsonrecord::SortedTree ReadArgumentObject(std::string_view text);
// Whether `text` reads as an object at all.
bool ReadsAsObject(std::string_view text);
// In the conventional form (keys in ascending order), integral numbers without a fraction.
std::string WriteArgumentObject(const jsonrecord::SortedTree& object);
// Whether two JSON texts hold equal values, numbers compared as 64-bit floating point.
bool DeepEqualJSON(std::string_view a, std::string_view b);

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_ARGUMENTS_H_
