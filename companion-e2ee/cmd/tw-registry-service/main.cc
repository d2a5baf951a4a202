/*
 * Passes the arguments, without the program name, to Main and returns its result as exit status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FdWriter out(STDOUT_FILENO);
  base::FdWriter err(STDERR_FILENO);
  return twregistryservice::Main(args, out, err);
}
