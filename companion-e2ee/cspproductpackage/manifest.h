#ifndef COMPANION_E2EE_CSPPRODUCTPACKAGE_MANIFEST_H_
#define COMPANION_E2EE_CSPPRODUCTPACKAGE_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace cspproductpackage {

inline constexpr std::string_view kManifestFormat = "tarnwick-product-manifest-v1";
inline constexpr std::string_view kManifestFileName = "TW_PRODUCT_MANIFEST.json";
inline constexpr std::string_view kReleaseFileName = "TW_PRODUCT_RELEASE.cbor";
inline constexpr size_t kMaxManifestFiles = 16;
inline constexpr size_t kMaxFileNameLength = 128;
inline constexpr size_t kDigestTextLength = 64;

// One file of the package as the manifest lists it.
struct ManifestFile {
  std::string Name;
  uint64_t Bytes = 0;
  std::string SHA256;

  ManifestFile() = default;
  ManifestFile(const ManifestFile&) = default;
  ManifestFile& operator=(const ManifestFile&) = default;
  ~ManifestFile() { base::Wipe(SHA256); }

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &ManifestFile::Name),
      jsonrecord::Member("bytes", &ManifestFile::Bytes),
      jsonrecord::Member("sha256", &ManifestFile::SHA256),
  };
};

// The package's list of files, decoded from TW_PRODUCT_MANIFEST.json.
struct Manifest {
  std::string Format;
  std::string Product;
  std::vector<ManifestFile> Files;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &Manifest::Format),
      jsonrecord::Member("product", &Manifest::Product),
      jsonrecord::Member("files", &Manifest::Files, jsonrecord::AtMost{kMaxManifestFiles}),
  };
};

// Decodes the manifest strictly and checks its format, product and number of files; the entries'
// own rules are left to the callers, which report them with their own texts.
base::Result<Manifest> decodeManifest(base::ByteSpan bytes, std::string_view product);

// A package file name: 1 to 128 ASCII letters, digits, ".", "_" and "-", beginning with a letter
// or digit, so it can never leave the package directory.
bool validFileName(std::string_view name);

// The rules every entry keeps: a valid name above the previous entry's in byte order, a non-zero
// size and a digest text of 64 characters.
bool validEntry(const ManifestFile& entry, const ManifestFile* previous);

// The 32-byte digest an entry's text names, either letter case.
std::optional<base::SecretArray<32>> decodeDigest(std::string_view text);

}  // namespace cspproductpackage

#endif  // COMPANION_E2EE_CSPPRODUCTPACKAGE_MANIFEST_H_
