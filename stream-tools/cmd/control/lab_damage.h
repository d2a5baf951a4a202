#ifndef STREAM_TOOLS_CMD_CONTROL_LAB_DAMAGE_H_
#define STREAM_TOOLS_CMD_CONTROL_LAB_DAMAGE_H_

#include <string>

#include "base/result.h"
#include "stream-tools/cmd/control/timers.h"

namespace control {

// Tells the lab hub at `server` (plain HTTP) whether the sender should deliver damage hints:
// POST /api/lab-damage with the lab token. Only 204 passes; the whole exchange has 3 s on
// `clock`.
base::Status PostLabDamageChoice(const std::string& server, const std::string& token, bool enabled,
                                 continuous::Clock& clock);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_LAB_DAMAGE_H_
