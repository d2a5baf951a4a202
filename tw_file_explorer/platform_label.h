#ifndef TW_FILE_EXPLORER_PLATFORM_LABEL_H_
#define TW_FILE_EXPLORER_PLATFORM_LABEL_H_

#include <string>
#include <string_view>

namespace tw_file_explorer {

// The display word for an operating-system name ("Linux", "Mac", ...); a name it does not know
// comes back as it was given.
std::string platformLabel(std::string_view os);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_PLATFORM_LABEL_H_
