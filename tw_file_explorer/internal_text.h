#ifndef TW_FILE_EXPLORER_INTERNAL_TEXT_H_
#define TW_FILE_EXPLORER_INTERNAL_TEXT_H_

#include <cctype>
#include <string>
#include <string_view>

namespace tw_file_explorer::detail {

// The text with its capitals made small, for names and Windows paths that compare without
// regard to case.
inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tw_file_explorer::detail

#endif  // TW_FILE_EXPLORER_INTERNAL_TEXT_H_
