#ifndef BASE_QUOTE_H_
#define BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace base {

// The "%q" form of a text, as Go's strconv.Quote writes it: in double quotes, with `"` and `\`
// escaped, the usual control letters as `\n`, `\t`, …, other controls as `\x01`, characters that
// are not printable (separators, format characters, unassigned) as `\u2028` or `\U000e0001`, and
// each byte that is not valid UTF-8 as `\xff`. A name quoted so stays on one line and shows what
// it holds, in a banner, a dialog or a log line alike.
std::string Quote(std::string_view text);

}  // namespace base

#endif  // BASE_QUOTE_H_
