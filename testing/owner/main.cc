// tw-test-owner: the owner stand-in of the tests. It runs the real broker on the owner IPC socket
// of its environment over scripted sessions, prints the socket path as its first line and serves
// until its standard input ends. A refused bind ends it with status 1.
//
//   tw-test-owner [--sessions N]
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/gui_token.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

base::Status Serve(const std::vector<std::string>& args) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("tw-test-owner", err);
  int64_t sessions = 1;
  options.Int("sessions", &sessions, 1, "scripted sessions the owner holds");
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (sessions < 0 || sessions > 64) return base::Fail("--sessions takes 0 to 64");

  twlink::FakeOwnerManager manager;
  twlink::FakeOwnerApplicationBridge bridge;
  TW_ASSIGN_OR_RETURN(std::string instance, twlink::guiRandomToken(24));
  twlink::agentBroker broker(twlink::agentBroker::Settings{.instance = instance,
                                                           .manager = &manager,
                                                           .bridge = &bridge,
                                                           .identity = twlink::BuildIdentity()});
  for (int64_t i = 0; i < sessions; ++i) {
    TW_ASSIGN_OR_RETURN(std::string id, twlink::guiRandomToken(15));
    manager.Know(id);
    broker.sessionConnected(
        twlink::FakeOwnerSession::ValidForAnHour(id, continuous::SystemWallClock()));
  }
  const std::string path = twlink::agentIPCAddress();
  TW_RETURN_IF_ERROR(broker.startAt(path));
  std::cout << path << std::endl;
  char chunk[256];
  while (read(STDIN_FILENO, chunk, sizeof(chunk)) > 0) {
  }
  broker.close();
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::Status served = Serve(args);
  if (!served) {
    std::cerr << "tw-test-owner: " << served.error().Message() << std::endl;
    return 1;
  }
  return 0;
}
