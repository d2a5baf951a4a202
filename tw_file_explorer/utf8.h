#ifndef TW_FILE_EXPLORER_UTF8_H_
#define TW_FILE_EXPLORER_UTF8_H_

#include <string_view>

namespace tw_file_explorer {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool validUtf8(std::string_view bytes);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_UTF8_H_
