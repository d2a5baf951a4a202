#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_INFO_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_INFO_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/jsonrecord/record.h"

namespace fileapi {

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

// The result of "info": what a side is and offers. The service announces its event sequence,
// its peer and its name rules; the local API adds what this computer's explorer alone may use;
// a side that shows only the peer's granted shares has a browser root and says so. Every side
// names its system and its home folder.
struct Info {
  std::optional<std::string> os;
  std::optional<std::string> home;
  std::optional<std::string> browser_root;
  std::optional<uint64_t> event_sequence;
  bool trash_available = false;
  bool wormhole_available = false;
  std::optional<bool> remote_available;
  std::optional<NameRules> rules;
  std::optional<bool> native_mount_supported;
  std::optional<bool> source_shares_supported;
  std::optional<bool> granted_shares;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("os", &Info::os, jsonrecord::kOmitEmpty),
      jsonrecord::Member("home", &Info::home, jsonrecord::kOmitEmpty),
      jsonrecord::Member("browserRoot", &Info::browser_root, jsonrecord::kOmitEmpty),
      jsonrecord::Member("eventSequence", &Info::event_sequence, jsonrecord::kOmitEmpty),
      jsonrecord::Member("trashAvailable", &Info::trash_available),
      jsonrecord::Member("wormholeAvailable", &Info::wormhole_available),
      jsonrecord::Member("remoteAvailable", &Info::remote_available, jsonrecord::kOmitEmpty),
      jsonrecord::Member("rules", &Info::rules, jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeMountSupported", &Info::native_mount_supported,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("sourceSharesSupported", &Info::source_shares_supported,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("grantedShares", &Info::granted_shares, jsonrecord::kOmitEmpty),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_INFO_H_
