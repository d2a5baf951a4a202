// tw-stream-control: the window that watches and steers one desktop stream, run by the link
// program in attached mode or stand-alone in lab mode.
#include <signal.h>
#include <unistd.h>

#include "stream-tools/cmd/control/program.h"

extern char** environ;

int main(int argc, char** argv) {
  // A closed channel to the link program is an ordinary write failure, not a signal.
  signal(SIGPIPE, SIG_IGN);
  control::Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return control::RunProgram(args, env, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
