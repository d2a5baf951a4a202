#ifndef TW_FILE_EXPLORER_LAUNCH_SETTINGS_H_
#define TW_FILE_EXPLORER_LAUNCH_SETTINGS_H_

#include <optional>
#include <string>
#include <vector>

namespace tw_file_explorer {

// What the command line and the environment fix at start.
struct LaunchSettings {
  // The connection file; absent or empty: the explorer starts a file service of its own.
  std::optional<std::string> configPath;
  // Run attached to an owner through standard input and output.
  bool attached = false;
};

// Reads the arguments after the program name and the value of TW_FILE_API_CONFIG (null when
// unset). Nothing for an attached start without a usable connection file, which exits with 2.
std::optional<LaunchSettings> readLaunchSettings(const std::vector<std::string>& args,
                                                 const char* configFromEnvironment);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_LAUNCH_SETTINGS_H_
