#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_

#include <string>
#include <string_view>

#include "stream-tools/internal/fileapi/info.h"

namespace fileservice {

// The name rules of this computer's file systems, as `info` announces them. A file that arrives
// here is named by them whichever way it comes (name review, paste, Wormhole), so that one file
// gets one name.
struct LocalNames {
  static constexpr std::string_view kOS = "linux";
  static constexpr bool kCaseInsensitive = false;
  static constexpr int kMaxBytes = 255;
};

using NameRules = fileapi::NameRules;

// The rules of this computer's own file systems, as the service announces them.
inline NameRules LocalNameRules() {
  return NameRules{std::string(LocalNames::kOS), LocalNames::kCaseInsensitive,
                   LocalNames::kMaxBytes};
}

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_
