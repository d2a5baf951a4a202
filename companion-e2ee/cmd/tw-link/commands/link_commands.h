#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_LINK_COMMANDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_LINK_COMMANDS_H_

#include <span>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/entry.h"
#include "companion-e2ee/lanlink/descriptor.h"

// The stand-alone commands that need no owner process: saved sessions and the LAN helpers. Each
// parses its own options (messages on standard error) and prints one compact JSON object.
namespace twlink {

inline const base::Error& ErrLANDescriptorJSON = base::Sentinel("LAN descriptor JSON rejected");

base::Status sessionCommand(std::span<const std::string> args, base::Writer& out);
base::Status lanDiscover(std::span<const std::string> args, base::Writer& out);
base::Status lanAdvertise(std::span<const std::string> args, base::Writer& out);
base::Status lanRendezvous(std::span<const std::string> args, base::Writer& out);

// Exactly one LAN descriptor object with no member outside the record and nothing but white
// space after it.
base::Result<lanlink::Descriptor> decodeLANDescriptor(std::string_view text);

// The command words built here and in ipc_client.cc, for the entry's dispatch table.
const CommandTable& linkCommands();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_LINK_COMMANDS_H_
