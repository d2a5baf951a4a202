/*
 * Turns the arguments and an environment value into start settings, the command line overriding
 * the environment.
 */
#include "tw_file_explorer/launch_settings.h"

#include <algorithm>

namespace tw_file_explorer {

std::optional<LaunchSettings> readLaunchSettings(const std::vector<std::string>& args,
                                                 const char* configFromEnvironment) {
  LaunchSettings settings;
  if (configFromEnvironment != nullptr) settings.configPath = configFromEnvironment;
  auto config = std::find(args.begin(), args.end(), "--config");
  // A trailing --config without a value keeps the environment's path.
  if (config != args.end() && config + 1 != args.end()) settings.configPath = *(config + 1);
  settings.attached = std::find(args.begin(), args.end(), "--attached-stdio") != args.end();
  // An attached start needs the flag itself; a path from the environment alone yields nothing.
  if (settings.attached &&
      (config == args.end() || !settings.configPath || settings.configPath->empty())) {
    return std::nullopt;
  }
  return settings;
}

}  // namespace tw_file_explorer
