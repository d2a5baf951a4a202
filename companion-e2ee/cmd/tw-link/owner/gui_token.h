#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_GUI_TOKEN_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_GUI_TOKEN_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"

namespace twlink {

// `count` random bytes as unpadded base64url: the owner's instance token, local session IDs and
// agent IDs. A failing random source is an error, never a shorter or predictable token.
base::Result<std::string> guiRandomToken(size_t count,
                                         base::RandomSource& random = base::SystemRandom());

// The Computer ID inside an endpoint text "type:ID"; empty when the text names none.
std::string endpointComputerID(std::string_view endpoint);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_GUI_TOKEN_H_
