/*
 * Decodes each sequence to its code point and judges that number, so that one range check catches
 * overlong forms, surrogates and values that are too large.
 */
#include "tw_file_explorer/utf8.h"

#include <cstdint>

namespace tw_file_explorer {

bool validUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    // Smallest code point that needs this length: C0 80 decodes to 0, below 0x80, so it is refused
    // as overlong.
    uint32_t lowest;
    uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      length = 2, lowest = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, lowest = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, lowest = 0x10000, code = c & 0x07;
    } else {
      // A continuation byte, or 0xF8 and above, cannot start a sequence.
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace tw_file_explorer
