#ifndef COMPANION_E2EE_CMD_TW_LINK_TEXT_TRIM_H_
#define COMPANION_E2EE_CMD_TW_LINK_TEXT_TRIM_H_

#include <string_view>

namespace twlink {

// `text` without the ASCII white space around it.
inline std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TEXT_TRIM_H_
