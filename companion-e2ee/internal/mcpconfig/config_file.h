#ifndef COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_FILE_H_
#define COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_FILE_H_

// The file side of a registration: reading a configuration without following links, and the
// files written beside it. Every file this writes is created owner-only at open and never exists
// with a wider mode, since the old bytes may hold the person's tokens.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace mcpconfig {

inline constexpr size_t kMaxConfigBytes = 4194304;

inline const base::Error& ErrConfigUnreadable =
    base::Sentinel("Konfiguration kann nicht gelesen werden");
inline const base::Error& ErrConfigNotRegular = base::Sentinel(
    "Konfiguration ist kein reguläres begrenztes Dokument (Symlinks werden nicht geändert)");
inline const base::Error& ErrConfigNotOpenable =
    base::Sentinel("Konfiguration kann nicht geöffnet werden");
inline const base::Error& ErrConfigReplacedWhileReading =
    base::Sentinel("Konfiguration wurde während des Lesens ersetzt");
inline const base::Error& ErrConfigTooLong =
    base::Sentinel("Konfiguration überschreitet das Leselimit");

// A file as the system names it: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ConfigBytes {
  bool exists = false;
  std::string bytes;
  FileIdentity identity;
};

// The bytes of a regular file of at most kMaxConfigBytes; a missing file is no error but a new
// document.
base::Result<ConfigBytes> readConfig(const std::string& path);

// Creates a new file with mode 0600, refusing an existing name and a link in its place.
base::Result<base::UniqueFd> CreateOwnerOnly(const std::string& path);

// Writes all of `bytes`, flushes them to the disk and closes the file.
base::Status WriteAndClose(base::UniqueFd fd, std::string_view bytes);

// Flushes a directory's entries, so that a rename in it survives a crash.
void SyncDirectory(const std::string& dir);

// Creates `dir` and its missing parents with mode 0700.
base::Status MakeDirectories(const std::string& dir);

// `prefix` followed by a run of random decimal digits.
base::Result<std::string> RandomName(std::string_view prefix);

}  // namespace mcpconfig

#endif  // COMPANION_E2EE_INTERNAL_MCPCONFIG_CONFIG_FILE_H_
