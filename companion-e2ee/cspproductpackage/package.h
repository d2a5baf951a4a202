#ifndef COMPANION_E2EE_CSPPRODUCTPACKAGE_PACKAGE_H_
#define COMPANION_E2EE_CSPPRODUCTPACKAGE_PACKAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductrelease/verified.h"

// The product package beside an executable: the files listed in TW_PRODUCT_MANIFEST.json with
// their sizes and digests, and the signed release claim in TW_PRODUCT_RELEASE.cbor that binds the
// manifest's exact bytes. Nothing is kept between calls: every call reads the package anew, so a
// helper is checked against the verified claim each time it is used.
namespace cspproductpackage {

inline constexpr size_t kMaxManifestSize = 65536;
inline constexpr size_t kMaxReleaseSize = 8192;
inline constexpr uint64_t kMaxPayloadSize = 536870912;

// Verifies the whole package once: the manifest, every listed file (hashed in full), that the
// executable is listed, and the release claim for `product` under exactly one of `release_keys`.
// Listed files are looked up in the executable's directory; the claim must sit beside the
// manifest.
base::Result<cspproductrelease::Verified> LoadContext(const base::Context& context,
                                                      const std::filesystem::path& manifest_path,
                                                      const std::filesystem::path& release_path,
                                                      const std::filesystem::path& executable_path,
                                                      std::string_view product,
                                                      std::span<const base::Bytes> release_keys);

// The path of the helper file `payload_name`, after checking the manifest against `release` and
// re-hashing the helper and the package location (the running executable).
base::Result<std::filesystem::path> ResolvePayload(const base::Context& context,
                                                   const std::filesystem::path& manifest_path,
                                                   const std::filesystem::path& package_location,
                                                   std::string_view payload_name,
                                                   const cspproductrelease::Verified& release);

// As ResolvePayload, then the helper's bytes, checked once more after they were read. A helper
// declared larger than `max_size` is refused before it is read; only tests lower the bound.
base::Result<base::Bytes> ReadPayload(const base::Context& context,
                                      const std::filesystem::path& manifest_path,
                                      const std::filesystem::path& package_location,
                                      std::string_view payload_name,
                                      const cspproductrelease::Verified& release,
                                      uint64_t max_size = kMaxPayloadSize);

// The manifest at `manifest_path`, decoded, when its bytes are exactly the ones `release` claims.
// The caller names the failures: `unavailable` and `changed`, and `rejected` for a manifest that
// does not decode (the decoder's own error when it is null).
base::Result<::cspproductpackage::Manifest> ReadClaimedManifest(
    const std::filesystem::path& manifest_path, const cspproductrelease::Verified& release,
    const base::Error& unavailable, const base::Error& changed, const base::Error* rejected);

// The bytes of the file at `path` that `entry` of a claimed manifest declares: refused above
// `max_size` before they are read, and unless what was read has the declared size and SHA-256,
// which goes to `digest` when given.
base::Result<base::Bytes> ReadDeclaredPayload(const base::Context& context,
                                              const std::filesystem::path& path,
                                              const ManifestFile& entry, uint64_t max_size,
                                              std::array<uint8_t, 32>* digest = nullptr);

}  // namespace cspproductpackage

#endif  // COMPANION_E2EE_CSPPRODUCTPACKAGE_PACKAGE_H_
