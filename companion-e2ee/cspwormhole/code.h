#ifndef COMPANION_E2EE_CSPWORMHOLE_CODE_H_
#define COMPANION_E2EE_CSPWORMHOLE_CODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

// Display codes: what a Companion or a Mobile app shows for a person to type. A display code is a
// numeric nameplate and three words of the display word list; the link program expands it into a
// Magic Wormhole code of the same nameplate and five PGP words, so the short code a person reads
// still carries 40 bits. A Mobile code is a display code with a "0" in front.
namespace cspwormhole {

inline const base::Error& ErrCodeFormat = base::Sentinel("Wormhole code format is invalid");
inline const base::Error& ErrUnknownWord = base::Sentinel("Wormhole code contains an unknown word");

// 1 to 80 bytes that expandCode accepts.
bool ValidDisplayCode(std::string_view code);
// The form of a Mobile code: trimmed and lower-cased, four parts at "-", the first "0" followed
// by a numeric nameplate. The words are not looked up.
bool IsMobileCode(std::string_view code);
// The Mobile app's style of password: 9 to 64 bytes, a usable word, three ASCII digits and a
// usable word, joined by "-", matched exactly.
bool IsMobileStylePassword(base::ByteSpan password);

// The Magic Wormhole code of a display code, or ErrCodeFormat or ErrUnknownWord.
base::Result<std::string> expandCode(std::string_view code);
// 1 to 20 decimal digits without a leading "0" (unless "0" itself) whose value fits 64 bits.
bool numericNameplate(std::string_view text);
// The usable display words in list order: the index of a word is its place here.
const std::vector<std::string_view>& usableMobileWords();
// Without the white space around it.
std::string_view trimSpace(std::string_view text);
// The display word list as it is carried, one word a line.
std::string_view displayWordText();

}  // namespace cspwormhole

#endif  // COMPANION_E2EE_CSPWORMHOLE_CODE_H_
