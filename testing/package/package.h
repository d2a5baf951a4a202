#ifndef TESTING_PACKAGE_PACKAGE_H_
#define TESTING_PACKAGE_PACKAGE_H_

// The one packaging step of the link program for the lab and for every test of a package: a copy
// of the built executable, its manifest "TW_PRODUCT_MANIFEST.json" and its release
// "TW_PRODUCT_RELEASE.cbor", signed with the lab deployment's root key. The release names the
// partner products whose lab and test peers (the test Companion, the test relay) it works with.
// A package for media also carries the helpers under their payload names and the file explorer
// as "tw-file-explorer.zip".

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace twpackage {

inline constexpr std::string_view kProduct = "tw-link";
inline constexpr std::string_view kExecutableName = "TarnwickLink";
inline constexpr uint64_t kDefaultRelease = 1;

struct PackageOptions {
  std::filesystem::path executable;
  // Created when missing; the package's three files in it are replaced.
  std::filesystem::path out;
  uint64_t release = kDefaultRelease;
  // Payload name to the built program copied under that name.
  std::map<std::string, std::filesystem::path> helpers;
  // The built file explorer, archived as the bundle's executable.
  std::filesystem::path explorer;
};

inline constexpr std::string_view kExplorerArchiveName = "tw-file-explorer.zip";
inline constexpr std::string_view kExplorerMember =
    "TWFileExplorer.app/Contents/MacOS/tw_file_explorer";

base::Status WritePackage(const PackageOptions& options);

}  // namespace twpackage

#endif  // TESTING_PACKAGE_PACKAGE_H_
