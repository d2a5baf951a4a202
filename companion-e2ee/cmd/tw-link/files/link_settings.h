#ifndef COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_SETTINGS_H_
#define COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

// The settings file `settings.json` beside the saved sessions: the Internet relay the desktop
// window offers and whether the window looks for updates. Default layout below the package root:
// data/sessions (the saved-session store of every command), data/settings.json and, for the
// update check that the packaged release builds on these paths, data/update-policy-v1.json.
namespace twlink {

inline const base::Error& ErrRelaySettingsInvalid =
    base::Sentinel("valid Relay host/IP and port required");
inline const base::Error& ErrSettingsFile =
    base::Sentinel("private regular Link settings file required");
inline const base::Error& ErrSettingsRejected = base::Sentinel("Link settings rejected");
inline const base::Error& ErrSettingsDirectory = base::Sentinel("Link settings directory rejected");
inline const base::Error& ErrSettingsSymlink = base::Sentinel("Link settings symlink rejected");

inline constexpr int64_t kDefaultRelayPort = 7443;
inline constexpr size_t kMaxSettingsBytes = 8192;

struct relaySettings {
  int64_t Version = 0;  // must be 1
  std::string Host;     // host name or IP address literal
  int64_t Port = 0;     // 1 to 65535
  bool CheckUpdates = false;

  // Version 1, the deployment's default relay, port 7443, no update check.
  static relaySettings Defaults();

  base::Status Validate() const;
  // "host:port", or "[host]:port" for an IPv6 literal.
  std::string Address() const;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &relaySettings::Version),
      jsonrecord::Member("relay_host", &relaySettings::Host),
      jsonrecord::Member("relay_port", &relaySettings::Port),
      jsonrecord::Member("check_updates", &relaySettings::CheckUpdates, jsonrecord::kOmitEmpty),
  };
};

// An IPv4 or IPv6 literal (no brackets, no zone) or a host name of dot-separated labels of 1 to
// 63 letters, digits and inner hyphens, 253 bytes at most; no final dot.
bool validRelayHost(std::string_view host);

// `settings.json` beside a store directory named `sessions`, inside any other store directory.
std::string settingsPathForStore(std::string_view store);

// The settings file's own bytes: exactly one object with only the record's members, valid.
base::Result<relaySettings> decodeRelaySettings(base::ByteSpan bytes);

// The defaults when no file exists; otherwise the file, which must be an owner-only regular file
// (not a link) of at most kMaxSettingsBytes bytes.
base::Result<relaySettings> loadRelaySettings(std::string_view path);

// Replaces the settings file through a temporary ".settings-" file renamed onto it, so a failed
// save leaves the previous file as it was and nothing beside it. The directory is created
// owner-only if missing; an existing one is tightened to 0700 only when it is the user's own and
// not shared by design (sticky, or writable by others): a store given as /tmp/sessions must
// never turn /tmp private.
base::Status saveRelaySettings(std::string_view path, const relaySettings& settings);

// data/sessions below the package root, or relative to the working directory when the package
// root cannot be found.
std::string defaultStoreRoot();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FILES_LINK_SETTINGS_H_
