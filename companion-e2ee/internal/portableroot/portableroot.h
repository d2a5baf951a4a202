#ifndef COMPANION_E2EE_INTERNAL_PORTABLEROOT_PORTABLEROOT_H_
#define COMPANION_E2EE_INTERNAL_PORTABLEROOT_PORTABLEROOT_H_

#include <string>
#include <string_view>

#include "base/result.h"

// The link program keeps its settings, saved sessions and vault beside itself, so every such path
// starts at the package root: the folder that holds the executable, or on macOS the folder that
// holds its application bundle. The commands and the desktop window derive their paths from it.
namespace portableroot {

inline const base::Error& ErrNoExecutablePath = base::Sentinel("cannot find executable path");

// The package root of the running program.
base::Result<std::string> Current();

// The package root of `executable` on the system named `os` ("darwin", "linux", ...); pure. Only
// on "darwin" does a folder pair "Contents/MacOS" lead three levels up, whatever the bundle
// folder is called.
std::string ForExecutable(std::string_view executable, std::string_view os);

// Current's steps on a given answer of the system: `executable` as the system reported it and
// the working directory the process started in (or the error of finding it). Links in the path
// are followed; a path that cannot be resolved is used as it is.
base::Result<std::string> currentFrom(std::string_view executable,
                                      const base::Result<std::string>& start_directory,
                                      std::string_view os);

}  // namespace portableroot

#endif  // COMPANION_E2EE_INTERNAL_PORTABLEROOT_PORTABLEROOT_H_
