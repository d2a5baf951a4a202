#ifndef STREAM_TOOLS_WORMHOLE_WORDS_H_
#define STREAM_TOOLS_WORMHOLE_WORDS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace wormhole {

inline const base::Error& ErrNonNumericNameplate = base::Sentinel("non-numeric nameplate");

// The two words of one byte value in the PGP word list, lower case.
struct WordPair {
  const char* Even;  // two syllables, "aardvark" for 0
  const char* Odd;   // three syllables, "adroitness" for 0
};

const WordPair& WordsFor(uint8_t byte);

// The words of a new code, `count` of them (at least 2), joined by "-".
std::string ChooseWords(int count, base::RandomSource& random = base::SystemRandom());

// The text before the first "-" when it is a decimal number; returned as written.
base::Result<std::string> nameplateFromCode(std::string_view code);

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_WORDS_H_
