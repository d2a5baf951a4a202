#include <unistd.h>

#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"
#include "companion-e2ee/cmd/tw-link/commands/capture_command.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"
#include "companion-e2ee/cmd/tw-link/commands/link_commands.h"
#include "companion-e2ee/cmd/tw-link/commands/product_connect.h"
#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"

namespace twlink {

const CommandTable& linkCommands() {
  static const auto* commands = new CommandTable{
      {"session", [](const CommandIO& io) { return sessionCommand(io.args, io.out); }},
      {"lan-discover", [](const CommandIO& io) { return lanDiscover(io.args, io.out); }},
      {"lan-advertise", [](const CommandIO& io) { return lanAdvertise(io.args, io.out); }},
      {"lan-rendezvous", [](const CommandIO& io) { return lanRendezvous(io.args, io.out); }},
      {"status", [](const CommandIO& io) { return ipcStatusCommand(io.args, io.out); }},
      {"diagnostics", [](const CommandIO& io) { return ipcStatusCommand(io.args, io.out); }},
      {"disconnect", [](const CommandIO& io) { return ipcDisconnectCommand(io.args, io.out); }},
      {"handover", [](const CommandIO& io) { return ipcHandoverCommand(io.args, io.out); }},
      {"call",
       [](const CommandIO& io) { return ipcRequestCommand(io.args, io.in, io.out, false); }},
      {"discover",
       [](const CommandIO& io) { return ipcRequestCommand(io.args, io.in, io.out, true); }},
      {"mcp", [](const CommandIO& io) { return ipcMCPCommand(io.args, STDIN_FILENO, io.out); }},
      {"capture", [](const CommandIO& io) { return captureCommand(io.args, io.out); }},
      {"connect", [](const CommandIO& io) { return ownedConnectCommand(io.args, io.in, io.out); }},
      {"media", [](const CommandIO& io) { return ipcMediaCommand(io.args, io.out); }},
      {"product-connect",
       [](const CommandIO& io) { return productConnect(io.args, STDIN_FILENO, io.out); }},
      {"gui-connect",
       [](const CommandIO& io) { return guiConnectCommand(io.args, STDIN_FILENO, io.out); }},
      {"resume", [](const CommandIO& io) { return resumeCommand(io.args, STDIN_FILENO, io.out); }},
      {"resume-code", [](const CommandIO& io) { return resumeCodeCommand(io.out); }},
      {"continue",
       [](const CommandIO& io) { return continueCommand(io.args, STDIN_FILENO, io.out); }},
  };
  return *commands;
}

}  // namespace twlink
