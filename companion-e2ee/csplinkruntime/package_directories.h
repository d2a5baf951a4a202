#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_DIRECTORIES_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_DIRECTORIES_H_

// The package root, its two private directories and the per-process run directories, all looked
// up without following a final symbolic link; removal never follows a link.

#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"

namespace csplinkruntime {

// Whether `name` is "run-" and 32 lowercase hexadecimal digits.
bool runDirectoryName(std::string_view name);

// The cleaned absolute root: an existing real directory, not "/", writable by nobody else.
base::Result<std::string> securePackageRoot(std::string_view root);
// Creates the directory 0700 when missing; an existing one must already be private (it is never
// repaired).
base::Status ensurePrivateDirectory(const std::string& path);
// Removes every run directory an ended process left in `run_dir`; other entries stay.
base::Status cleanupStaleRuns(const std::string& run_dir);
// A new run directory with a random name, at most 8 tries.
base::Result<std::string> createRunRoot(const std::string& run_dir, base::RandomSource& random);
// Removes `target` with everything below it, only when it is a run directory directly in
// `run_dir`; a missing target is no error.
base::Status removeRunRoot(const std::string& run_dir, const std::string& target);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_DIRECTORIES_H_
