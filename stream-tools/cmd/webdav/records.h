#ifndef STREAM_TOOLS_CMD_WEBDAV_RECORDS_H_
#define STREAM_TOOLS_CMD_WEBDAV_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace webdav {

inline const base::Error& ErrConfigInvalid = base::Sentinel("ungültige Dateidienst-Konfiguration");
inline const base::Error& ErrConfigNotLocal =
    base::Sentinel("nur lokaler authentifizierter Dateidienst erlaubt");
inline const base::Error& ErrHelperRefused = base::Sentinel("native Mac-Einbindung abgelehnt");

inline constexpr size_t kConfigLimit = 8192;
inline constexpr size_t kHelperLineLimit = 16 * 1024;

// The file service as the connection file names it: its base URL without a trailing slash, its
// loopback port, and the bearer token.
struct ServiceAddress {
  std::string url;
  uint16_t port = 0;
  // The URL's path without trailing slashes, ahead of "/api".
  std::string path;
  std::string token;
};

// The connection file's text: JSON with `url` and `token`; the URL must be plain HTTP to
// 127.0.0.1 without user information, query or fragment, and the token at least 32 bytes.
base::Result<ServiceAddress> ParseConnectionFile(std::string_view text);

// The helper's reply line. Confirmed only when it reads, its status is 0 and its mode is the one
// asked for (empty counting as "ro").
struct HelperReply {
  int64_t status = -1;
  std::string mount_path;
  std::string mode;
};
base::Result<HelperReply> ParseHelperReply(std::string_view line, std::string_view requested);

// One entry of /proc/self/mountinfo, with the kernel's octal escapes decoded.
struct MountEntry {
  std::string mount_point;
  std::string type;
  std::string source;
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The octal escapes (\040 and the like) of one mountinfo field decoded.
std::string DecodeMountField(std::string_view field);

}  // namespace webdav

#endif  // STREAM_TOOLS_CMD_WEBDAV_RECORDS_H_
