/*
 * Runs the program's commands on the arguments after the program name, over standard input and
 * output, and passes a failure's message to twlink::fatal.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/entry.h"
#include "companion-e2ee/cmd/tw-link/window/window_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FdReader in(STDIN_FILENO);
  base::FdWriter out(STDOUT_FILENO);
  if (auto status = twlink::run(args, in, out, twlink::programCommands()); !status)
    twlink::fatal(status.error().Message());
  return 0;
}
