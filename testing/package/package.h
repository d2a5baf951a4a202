#ifndef TESTING_PACKAGE_PACKAGE_H_
#define TESTING_PACKAGE_PACKAGE_H_

// The one packaging step of the link program for the lab and for every test of a package: a copy
// of the built executable, its manifest "TW_PRODUCT_MANIFEST.json" and its release
// "TW_PRODUCT_RELEASE.cbor", signed with the lab deployment's root key. The release names the
// partner products whose lab and test peers (the test Companion, the test relay) it works with.

#include <cstdint>
#include <filesystem>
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
};

base::Status WritePackage(const PackageOptions& options);

}  // namespace twpackage

#endif  // TESTING_PACKAGE_PACKAGE_H_
