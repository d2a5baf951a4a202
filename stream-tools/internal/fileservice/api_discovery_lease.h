#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_API_DISCOVERY_LEASE_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_API_DISCOVERY_LEASE_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fileservice {

// One published discovery copy of the connection file. It is removed only while it is still the
// very file that was published, so a copy that another process replaced or rewrote stays.
class ApiDiscoveryLease {
 public:
  void Remove() const;

 private:
  friend base::Result<ApiDiscoveryLease> PublishAPIDiscovery(std::string_view path,
                                                             std::string_view bytes);
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::array<uint8_t, 32> digest_{};
};

// Publishes `bytes` at the absolute `path`, never through a link or onto a special file.
base::Result<ApiDiscoveryLease> PublishAPIDiscovery(std::string_view path, std::string_view bytes);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_API_DISCOVERY_LEASE_H_
