#ifndef COMPANION_E2EE_INTERNAL_OWNERFILE_PLATFORM_H_
#define COMPANION_E2EE_INTERNAL_OWNERFILE_PLATFORM_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"

// The split between the portable rules and the platform's file calls. Only this package and its
// tests include it. Every path here is absolute and cleaned.
namespace ownerfile {

// Lexical cleaning: one slash between names, no "." names, ".." resolved against the name before
// it (and dropped at the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);
// cleanPath, made absolute against the current directory; fails when that cannot be read.
base::Result<std::string> preparePath(std::string_view path);
// The parent directory and the last name of a prepared path; "/" splits into "/" and "/".
std::pair<std::string, std::string> splitPath(const std::string& path);

base::Status platformEnsureDirectory(const std::string& path);
base::Status platformCreateDirectory(const std::string& path);
// `sync_directory` flushes the parent directory once the file is complete and closed; it is a
// parameter so that tests can watch and fail that step.
base::Status platformWriteExclusive(const std::string& path, base::ByteSpan contents,
                                    const std::function<int(int fd)>& sync_directory);
// The platform's flush of a directory descriptor to stable storage: 0 or -1 with errno.
int platformSyncDirectory(int fd);
base::Result<base::SecureBytes> platformRead(const std::string& path, size_t max);

}  // namespace ownerfile

#endif  // COMPANION_E2EE_INTERNAL_OWNERFILE_PLATFORM_H_
