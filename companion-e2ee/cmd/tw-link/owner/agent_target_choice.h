#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGET_CHOICE_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGET_CHOICE_H_

#include <cstdint>
#include <string>

namespace twlink {

// One session offered to the person when an agent asks for a target.
struct agentTargetChoice {
  std::string SessionID;  // the registry's local ID
  std::string Label;
  std::string ComputerID;
  int64_t Position = 0;  // from 1
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGET_CHOICE_H_
