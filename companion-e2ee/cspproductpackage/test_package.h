#ifndef COMPANION_E2EE_CSPPRODUCTPACKAGE_TEST_PACKAGE_H_
#define COMPANION_E2EE_CSPPRODUCTPACKAGE_TEST_PACKAGE_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductrelease/body.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"

// A product package on disk for tests: a private temporary directory with files, a manifest and
// a release claim signed by a test release key, which tests then tamper with.
namespace cspproductpackage::testing {

class TestPackage {
 public:
  // The executable, a helper program and a helper archive of a "tw-link" package.
  static constexpr std::string_view kExecutable = "TarnwickLink";
  static constexpr std::string_view kHelper = "tw-stream-control";
  static constexpr std::string_view kArchive = "tw-file-explorer.zip";

  // An empty package directory; removed with everything in it when the package goes.
  TestPackage();
  TestPackage(const TestPackage&) = delete;
  TestPackage& operator=(const TestPackage&) = delete;
  ~TestPackage();

  // A complete package of `product` with the three files above, listed in a manifest and signed.
  static void Fill(TestPackage& package, std::string_view product = "tw-link");

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path Path(std::string_view name) const { return directory_ / name; }
  std::filesystem::path ManifestPath() const { return Path(kManifestFileName); }
  std::filesystem::path ReleasePath() const { return Path(kReleaseFileName); }
  std::filesystem::path ExecutablePath() const { return Path(kExecutable); }
  const cspproductrelease::testing::ReleaseKey& key() const { return key_; }
  std::vector<base::Bytes> Keys() const { return {key_.public_key}; }

  void WriteFile(std::string_view name, std::string_view contents) const;
  std::string ReadFile(std::string_view name) const;
  // The entry that lists the file `name` as it now is (size, lowercase digest).
  ManifestFile EntryFor(std::string_view name) const;
  // The entries, in this order, as manifest text.
  static std::string ManifestText(std::string_view product, const std::vector<ManifestFile>& files);
  // Lists the entries and signs a claim over the manifest's exact bytes.
  void WriteManifestAndRelease(std::string_view product, const std::vector<ManifestFile>& files,
                               uint64_t release = 1) const;
  // A claim for `product` over the manifest file's current bytes, written to `path`.
  void WriteRelease(std::string_view product, uint64_t release,
                    const std::filesystem::path& path) const;

 private:
  std::filesystem::path directory_;
  cspproductrelease::testing::ReleaseKey key_;
};

// "ok", or the refusal's text.
inline std::string ErrorOf(const auto& result) {
  return result ? std::string("ok") : result.error().Message();
}

}  // namespace cspproductpackage::testing

#endif  // COMPANION_E2EE_CSPPRODUCTPACKAGE_TEST_PACKAGE_H_
