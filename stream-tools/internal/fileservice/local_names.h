#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_

#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"

namespace fileservice {

// The name rules of this computer's file systems, as `info` announces them. A file that arrives
// here is named by them whichever way it comes (name review, paste, Wormhole), so that one file
// gets one name.
struct LocalNames {
  static constexpr std::string_view kOS = "linux";
  static constexpr bool kCaseInsensitive = false;
  static constexpr int kMaxBytes = 255;
};

// The name rules of a target system: names that break them are repaired, and names whose keys
// are equal collide in one destination folder.
struct NameRules {
  std::string os;  // "windows", "darwin", anything else for the plain rules
  bool case_insensitive = false;
  int max_bytes = 0;  // bytes, UTF-16 code units on "windows"; 0 stands for 255

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("os", &NameRules::os),
      jsonrecord::Member("caseInsensitive", &NameRules::case_insensitive),
      jsonrecord::Member("maxBytes", &NameRules::max_bytes),
  };
  friend bool operator==(const NameRules&, const NameRules&) = default;
};

// The rules of this computer's own file systems, as the service announces them.
inline NameRules LocalNameRules() {
  return NameRules{std::string(LocalNames::kOS), LocalNames::kCaseInsensitive,
                   LocalNames::kMaxBytes};
}

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_LOCAL_NAMES_H_
