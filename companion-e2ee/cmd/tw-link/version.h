#ifndef COMPANION_E2EE_CMD_TW_LINK_VERSION_H_
#define COMPANION_E2EE_CMD_TW_LINK_VERSION_H_

#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace twlink {

// The build identity that `version --json` prints.
struct buildIdentity {
  std::string Version;
  std::string SourceCommit;
};

// The values fixed when the program was built.
buildIdentity BuildIdentity();

base::Status versionCommand(std::span<const std::string> args, base::Writer& out);

// The version text of the window title.
std::string productVersionDisplay();
std::string productVersionDisplayFor(std::string_view label);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_VERSION_H_
