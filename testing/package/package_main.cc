// tw-package: writes the link program's lab package into a directory: the executable, its
// manifest and its release claim signed with the lab deployment's root key.
//
//   tw-package -executable build/test/.../TarnwickLink -out build/test/tw-link-package

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/option_set.h"
#include "testing/package/package.h"

namespace {

base::Status Run(std::span<const std::string> args, base::Writer& out) {
  std::string executable;
  std::string dir;
  uint64_t release = twpackage::kDefaultRelease;
  base::OptionSet flags("tw-package", out);
  flags.String("executable", &executable, "", "the built link program");
  flags.String("out", &dir, "", "the package directory to create or renew");
  flags.Uint("release", &release, twpackage::kDefaultRelease, "the release number of the claim");
  TW_RETURN_IF_ERROR(flags.Parse(args));
  if (executable.empty() || dir.empty() || !flags.Args().empty()) {
    return base::Fail("usage: tw-package -executable PATH -out DIR [-release N]");
  }
  return twpackage::WritePackage({.executable = executable, .out = dir, .release = release});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::FdWriter out(STDOUT_FILENO);
  if (auto ran = Run(args, out); !ran) {
    std::fprintf(stderr, "tw-package: %s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}
