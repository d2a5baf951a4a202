#ifndef COMPANION_E2EE_LINKAPI_TRANSLATE_H_
#define COMPANION_E2EE_LINKAPI_TRANSLATE_H_

// From a canonical operation to what the endpoint behind a link understands: a Mobile keeps the
// canonical names and takes the catalog as its category; a Companion has native names, categories
// and a few argument shapes of its own. An error's text is what the agent is told.

#include <string>
#include <string_view>

#include "base/result.h"

namespace linkapi {

struct Translation {
  std::string operation;
  // A JSON object, keys in ascending order, numbers as 64-bit floating point reads them.
  std::string arguments;
  std::string category;
};

base::Result<Translation> translateMobile(std::string_view operation, std::string_view arguments,
                                          std::string_view catalog);
base::Result<Translation> translateCompanion(std::string_view operation,
                                             std::string_view arguments);
// Whether an artifact operation of a hybrid session names a Companion artifact.
bool hybridCompanionArtifactRoute(std::string_view operation, std::string_view arguments);

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_TRANSLATE_H_
