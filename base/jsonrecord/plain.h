#ifndef BASE_JSONRECORD_PLAIN_H_
#define BASE_JSONRECORD_PLAIN_H_

// The record model's quick reader of plain documents: an object or array of strings, whole
// numbers, literals and short fractions, with no member named twice in one object, which is
// nearly every document a peer sends. It builds the same tree the library's parser builds behind
// the lenient builder, and notes where each value stands in the text as it goes, so that the
// exact text of a value costs no second scan. Whatever it is not sure to read exactly as the
// library does it declines, and the library reads it instead; so it never accepts, refuses or
// reads a document differently. Only the record model's own reader uses it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/jsonrecord/tree.h"

namespace jsonrecord::internal {

// The first value of `text` (with `whole`, the only one: nothing but white space after it), or
// none when the quick reader declines. Objects and arrays nest at most `max_depth` deep (0: no
// bound of the caller's own). `spans`, when given, receives the exact text of every value in the
// order of a pre-order walk of the tree. With `shape`, the root object is read as a record of
// that shape (names matched in any ASCII letter case with `fold`): every value is checked, but
// with `spans` one taken as text is not built (a null in the tree, with the text of the whole
// value), and with `skip_unknown` a member the shape does not name is left out of the tree.
std::optional<Tree> ReadPlain(std::string_view text, bool whole, size_t max_depth,
                              std::vector<std::string_view>* spans, const Shape* shape = nullptr,
                              bool fold = false, bool skip_unknown = false);

// Whether two names are the same in any ASCII letter case, as the lenient policies match them.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace jsonrecord::internal

#endif  // BASE_JSONRECORD_PLAIN_H_
