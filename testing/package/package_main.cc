// tw-package: writes the link program's lab package into a directory: the executable, its
// manifest and its release claim signed with the lab deployment's root key.
//
//   tw-package -executable build/test/.../TarnwickLink -out build/test/tw-link-package
//              [-stream-receiver PATH] [-native-view PATH] [-stream-control PATH]
//              [-stream-webdav PATH] [-webdav-mount PATH] [-file-explorer PATH]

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
  std::string explorer;
  flags.String("file-explorer", &explorer, "",
               "the built file explorer, carried as tw-file-explorer.zip");
  static constexpr std::string_view kHelpers[] = {"tw-stream-receiver", "tw-native-view",
                                                  "tw-stream-control", "tw-stream-webdav",
                                                  "tw-webdav-mount"};
  std::vector<std::string> helpers(std::size(kHelpers));
  for (size_t i = 0; i < std::size(kHelpers); ++i) {
    const std::string name(kHelpers[i]);
    // The option is the payload name without its "tw-".
    flags.String(name.substr(3), &helpers[i], "", "the built program carried as " + name);
  }
  TW_RETURN_IF_ERROR(flags.Parse(args));
  if (executable.empty() || dir.empty() || !flags.Args().empty()) {
    return base::Fail(
        "usage: tw-package -executable PATH -out DIR [-release N] [-HELPER PATH] "
        "[-file-explorer PATH]");
  }
  twpackage::PackageOptions options{
      .executable = executable, .out = dir, .release = release, .explorer = explorer};
  for (size_t i = 0; i < std::size(kHelpers); ++i) {
    if (!helpers[i].empty()) options.helpers[std::string(kHelpers[i])] = helpers[i];
  }
  return twpackage::WritePackage(options);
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
