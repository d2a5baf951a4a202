#ifndef STREAM_TOOLS_CMD_WEBDAV_RECORDS_H_
#define STREAM_TOOLS_CMD_WEBDAV_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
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

// The members of the connection file that the controller reads; any other member is ignored
// whatever its type (unlike fileapi::Connection, which reads them all).
struct ConnectionFile {
  std::string url;
  std::string token;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("url", &ConnectionFile::url),
      jsonrecord::Member("token", &ConnectionFile::token),
  };
};

// The helper's reply line. Confirmed only when it reads, its status is 0 and its mode is the one
// asked for (empty counting as "ro").
struct HelperReply {
  int64_t status = -1;
  std::string mount_path;
  std::string mode;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("status", &HelperReply::status),
      jsonrecord::Member("mountPath", &HelperReply::mount_path),
      jsonrecord::Member("mode", &HelperReply::mode),
  };
};
base::Result<HelperReply> ParseHelperReply(std::string_view line, std::string_view requested);

// The line the helper is started with. It carries the gateway's password: whoever writes it
// wipes the record and every copy of its text after use.
struct HelperInput {
  std::string url;
  std::string username;
  std::string password;
  std::string mount_path;
  std::string mode;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("url", &HelperInput::url),
      jsonrecord::Member("username", &HelperInput::username),
      jsonrecord::Member("password", &HelperInput::password),
      jsonrecord::Member("mountPath", &HelperInput::mount_path),
      jsonrecord::Member("mode", &HelperInput::mode),
  };
};

// The development status file.
struct MountStatus {
  bool mounted = true;
  std::string mount_path;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("mounted", &MountStatus::mounted),
      jsonrecord::Member("mountPath", &MountStatus::mount_path),
  };
};

// One call of the file service's local API: `args` a record of the method's, or a Raw (null when
// empty) for a method without arguments. The members in the order the controller has always
// written them (fileapi::Request writes them in name order, as the explorer does).
template <typename Args>
struct ApiCall {
  std::string side;
  std::string method;
  Args args;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("side", &ApiCall::side),
      jsonrecord::Member("method", &ApiCall::method),
      jsonrecord::Member("args", &ApiCall::args),
  };
};

// The arguments of webdavStart.
struct GatewayStartArgs {
  std::string share;
  bool metadata_overlay = false;
  bool mac_names = true;
  std::string volume_name;
  std::string mode;
  bool confirmed = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &GatewayStartArgs::share),
      jsonrecord::Member("metadataOverlay", &GatewayStartArgs::metadata_overlay),
      jsonrecord::Member("macNames", &GatewayStartArgs::mac_names),
      jsonrecord::Member("volumeName", &GatewayStartArgs::volume_name),
      jsonrecord::Member("mode", &GatewayStartArgs::mode),
      jsonrecord::Member("confirmed", &GatewayStartArgs::confirmed),
  };
};

// What the controller reads of a webdavWait result: a result without it counts as closed.
struct GatewayWaitResult {
  bool closed = true;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("closed", &GatewayWaitResult::closed),
  };
};

// What the controller reads of a share of the peer's list.
struct ShareId {
  std::string id;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &ShareId::id),
  };
};

// The arguments of readOnlyGrant and readWriteGrant; `confirmed` is written even when false
// (unlike fileapi::GrantPathArgs).
struct FolderGrantArgs {
  std::string path;
  bool confirmed = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &FolderGrantArgs::path),
      jsonrecord::Member("confirmed", &FolderGrantArgs::confirmed),
  };
};

// The arguments of readOnlyGrantDrives and readWriteGrantDrives: the drives as the user named
// them or as the service listed them, each written as it came (fileapi::GrantDrivesArgs holds
// only text); `confirmed` only when set.
struct DriveGrantArgs {
  jsonrecord::Raw drives;
  bool confirmed = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("drives", &DriveGrantArgs::drives),
      jsonrecord::Member("confirmed", &DriveGrantArgs::confirmed, jsonrecord::kOmitEmpty),
  };
};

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
