#ifndef BASE_JSONRECORD_COMPACT_H_
#define BASE_JSONRECORD_COMPACT_H_

#include <string>
#include <string_view>

namespace jsonrecord {

// The JSON text `value`, already known to be valid, without the white space between its tokens:
// for a value that travels as one line of a line protocol exactly as its writer wrote it, the
// text of every string and number unchanged.
std::string WithoutSpace(std::string_view value);

}  // namespace jsonrecord

#endif  // BASE_JSONRECORD_COMPACT_H_
