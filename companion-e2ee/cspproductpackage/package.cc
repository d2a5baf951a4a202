/*
 * Ties the files of a package on disk to a signed release claim. LoadContext decodes the manifest,
 * hashes every listed file beside the executable and finally checks the claim over the same
 * manifest bytes. The claim it returns is what callers hand to ResolvePayload and ReadPayload,
 * which read the manifest again and compare its hash with the claim before decoding it. Failures
 * are mapped to fixed errors that name the step, so the underlying cause is mostly dropped.
 */
#include "companion-e2ee/cspproductpackage/package.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspproductpackage/errors.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductpackage/regular_file.h"
#include "companion-e2ee/cspproductrelease/product.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace cspproductpackage {
namespace {

namespace fs = std::filesystem;

// The path made absolute against the current directory and cleaned lexically, without a trailing
// separator. Symbolic links are left as they are: the caller has resolved what it wants resolved.
std::optional<std::string> Absolute(const fs::path& path) {
  // An empty path is refused here, whatever fs::absolute would make of it. AbsoluteDirectory puts
  // "." in place of an empty parent first, so a bare file name still works.
  if (path.empty()) return std::nullopt;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  // Normalizing keeps a trailing separator ("/opt/pkg/." becomes "/opt/pkg/"), and the loop below
  // cuts it so that two spellings of one directory compare equal as strings. The size test keeps
  // the root "/" whole.
  std::string text = absolute.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The absolute form of the directory a path names its file in ("." for a bare name).
std::optional<std::string> AbsoluteDirectory(const fs::path& path) {
  fs::path directory = path.parent_path();
  return Absolute(directory.empty() ? fs::path(".") : directory);
}

// The directory of a cleaned absolute path.
std::string DirectoryOf(const std::string& absolute) {
  // Relies on the missing trailing separator: "/opt/pkg/app" gives "/opt/pkg", but "/opt/pkg/app/"
  // would give "/opt/pkg/app".
  return fs::path(absolute).parent_path().native();
}

// The result must be spelled exactly as Absolute spells a path, because callers compare the two as
// strings. For the root this gives "/name" and not "//name".
std::string Join(const std::string& directory, std::string_view name) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
  std::string path = directory == "/" ? std::string() : directory;
  path += '/';
  path.append(name);
  return path;
}

// A hash that failed and a hash that differs both give false, so callers report a missing,
// replaced or altered file with one error.
bool MatchesDigest(const base::Result<std::array<uint8_t, 32>>& hashed,
                   const base::SecretArray<32>& want) {
  return hashed && base::ConstantTimeEqual(*hashed, want);
}

// Covers the raw bytes, not the decoded content: one added newline is enough for a mismatch.
bool ManifestMatchesClaim(base::ByteSpan manifest, const cspproductrelease::Verified& release) {
  return base::ConstantTimeEqual(primitives::Sha256(manifest), release.ArtifactManifestSHA256());
}

}  // namespace

base::Result<cspproductrelease::Verified> LoadContext(const base::Context& context,
                                                      const fs::path& manifest_path,
                                                      const fs::path& release_path,
                                                      const fs::path& executable_path,
                                                      std::string_view product,
                                                      std::span<const base::Bytes> release_keys) {
  // The context's own error is passed on so that callers can recognise a cancellation. A hash that
  // fails later, for whatever cause, comes out as ErrPayloadRejected instead.
  if (std::optional<base::Error> err = context.Err()) return base::Fail(*err);
  // This buffer is kept to the end: the entries are decoded from it and the claim is checked
  // against its hash, so both concern the same bytes.
  auto manifest_bytes = readRegular(manifest_path, kMaxManifestSize);
  if (!manifest_bytes) return base::Fail(ErrManifestUnavailable);
  TW_ASSIGN_OR_RETURN(Manifest manifest, decodeManifest(*manifest_bytes, product));

  std::optional<std::string> manifest_directory = AbsoluteDirectory(manifest_path);
  if (!manifest_directory) return base::Fail(ErrDirectoryUnavailable);
  std::optional<std::string> release_directory = AbsoluteDirectory(release_path);
  // The comparison is lexical. "TW_PRODUCT_MANIFEST.json" and "./TW_PRODUCT_RELEASE.cbor" share a
  // directory, but the same directory reached through a symbolic link counts as another.
  if (!release_directory || *release_directory != *manifest_directory) {
    return base::Fail(ErrMetadataLocation);
  }
  std::optional<std::string> executable = Absolute(executable_path);
  if (!executable) return base::Fail(ErrExecutableLocation);
  // Payloads are looked up here and not beside the manifest; the two directories may differ.
  const std::string package_directory = DirectoryOf(*executable);

  bool executable_declared = false;
  const ManifestFile* previous = nullptr;
  for (const ManifestFile& entry : manifest.Files) {
    // Must come before Join, since it keeps separators out of the name. Strictly ascending names
    // also rule out duplicates with a look at just the previous entry.
    if (!validEntry(entry, previous)) return base::Fail(ErrEntryRejected);
    previous = &entry;
    std::optional<base::SecretArray<32>> digest = decodeDigest(entry.SHA256);
    if (!digest) return base::Fail(ErrDigestRejected);
    const std::string path = Join(package_directory, entry.Name);
    if (!MatchesDigest(hashRegularContext(context, path, entry.Bytes), *digest)) {
      return base::Fail(ErrPayloadRejected);
    }
    // Reached only after the hash matched, so a declared executable is also an intact one.
    if (path == *executable) executable_declared = true;
  }
  if (!executable_declared) return base::Fail(ErrExecutableNotDeclared);

  auto release_bytes = readRegular(release_path, kMaxReleaseSize);
  if (!release_bytes) return base::Fail(ErrReleaseUnavailable);
  // Until this succeeds the manifest's entries are unconfirmed, which is why nothing is returned
  // earlier.
  auto verified = cspproductrelease::VerifyArtifactWithKeys(*release_bytes, release_keys, product,
                                                            primitives::Sha256(*manifest_bytes));
  if (!verified) return base::Fail(ErrReleaseRejected);
  return verified;
}

base::Result<fs::path> ResolvePayload(const base::Context& context, const fs::path& manifest_path,
                                      const fs::path& package_location,
                                      std::string_view payload_name,
                                      const cspproductrelease::Verified& release) {
  const std::string product = release.Product();
  // An ended context, a malformed name and a claim for any other product share one error, and all
  // are refused before the manifest is read.
  if (context.Done() || !validFileName(payload_name) ||
      (product != cspproductrelease::kProductLink &&
       product != cspproductrelease::kProductCompanion)) {
    return base::Fail(ErrHelperSelection);
  }
  TW_ASSIGN_OR_RETURN(Manifest manifest,
                      ReadClaimedManifest(manifest_path, release, ErrHelperManifestUnavailable,
                                          ErrHelperManifestChanged, &ErrHelperManifestRejected));
  std::optional<std::string> location = Absolute(package_location);
  if (!location) return base::Fail(ErrHelperPackageLocation);
  const std::string package_directory = DirectoryOf(*location);
  const std::string location_name = fs::path(*location).filename().native();

  bool location_declared = false;
  bool payload_found = false;
  const ManifestFile* previous = nullptr;
  for (const ManifestFile& entry : manifest.Files) {
    // Runs for every entry, including those skipped below, so one bad entry anywhere in the list
    // fails the call.
    if (!validEntry(entry, previous)) return base::Fail(ErrHelperEntry);
    previous = &entry;
    // Only the helper and the running executable are hashed; the rest of the package was
    // checked when it was loaded.
    if (entry.Name != payload_name && entry.Name != location_name) continue;
    std::optional<base::SecretArray<32>> digest = decodeDigest(entry.SHA256);
    if (!digest) return base::Fail(ErrHelperDigest);
    const std::string path = Join(package_directory, entry.Name);
    if (!MatchesDigest(hashRegularContext(context, path, entry.Bytes), *digest)) {
      return base::Fail(ErrHelperPayloadChanged);
    }
    // When the payload is the executable itself, a single entry sets both flags.
    if (path == *location) location_declared = true;
    if (entry.Name == payload_name) payload_found = true;
  }
  // A changed file has already returned above, so this means that a name is absent from the list.
  if (!location_declared || !payload_found) return base::Fail(ErrHelperNotDeclared);
  return fs::path(Join(package_directory, payload_name));
}

base::Result<base::Bytes> ReadPayload(const base::Context& context, const fs::path& manifest_path,
                                      const fs::path& package_location,
                                      std::string_view payload_name,
                                      const cspproductrelease::Verified& release,
                                      uint64_t max_size) {
  // Failures up to here keep the helper errors; the steps below use the archive ones.
  TW_ASSIGN_OR_RETURN(
      fs::path payload_path,
      ResolvePayload(context, manifest_path, package_location, payload_name, release));
  // ResolvePayload gives back only a path, so the manifest is read again for the entry. Matching
  // it against the same claim ensures these are the bytes whose entries were just checked.
  TW_ASSIGN_OR_RETURN(Manifest manifest,
                      ReadClaimedManifest(manifest_path, release, ErrArchiveManifestUnavailable,
                                          ErrArchiveManifestChanged, nullptr));
  const ManifestFile* entry = nullptr;
  for (const ManifestFile& file : manifest.Files) {
    // Names are unique by the ascending rule, so the first match is the only one.
    if (file.Name == payload_name) {
      entry = &file;
      break;
    }
  }
  if (entry == nullptr) return base::Fail(ErrArchiveUndeclared);
  return ReadDeclaredPayload(context, payload_path, *entry, max_size);
}

base::Result<Manifest> ReadClaimedManifest(const fs::path& manifest_path,
                                           const cspproductrelease::Verified& release,
                                           const base::Error& unavailable,
                                           const base::Error& changed,
                                           const base::Error* rejected) {
  auto manifest_bytes = readRegular(manifest_path, kMaxManifestSize);
  if (!manifest_bytes) return base::Fail(unavailable);
  // Comes before decoding, so the decoder sees only bytes that the claim covers.
  if (!ManifestMatchesClaim(*manifest_bytes, release)) return base::Fail(changed);
  base::Result<Manifest> manifest = decodeManifest(*manifest_bytes, release.Product());
  if (!manifest && rejected != nullptr) return base::Fail(*rejected);
  return manifest;
}

base::Result<base::Bytes> ReadDeclaredPayload(const base::Context& context, const fs::path& path,
                                              const ManifestFile& entry, uint64_t max_size,
                                              std::array<uint8_t, 32>* digest) {
  // Checked before the cast to size_t and before any read. The bound is inclusive: with a limit of
  // 1048576, an entry of that size is read and one of 1048577 is refused.
  if (entry.Bytes > max_size) return base::Fail(ErrArchiveTooLarge);
  auto payload = readRegularPlain(path, static_cast<size_t>(entry.Bytes));
  if (!payload) return base::Fail(ErrArchiveUnavailable);
  const std::array<uint8_t, 32> read_digest = primitives::Sha256(*payload);
  // The text is compared as written: the one form a digest is written in here is lowercase.
  std::string digest_text = base::HexEncode(read_digest);
  // A context that ended during the read also counts as not intact, even when the bytes match. An
  // entry with an upper-case digest passes ResolvePayload, which compares decoded bytes, but fails
  // here.
  const bool intact =
      payload->size() == entry.Bytes &&
      base::ConstantTimeEqual(base::AsBytes(digest_text), base::AsBytes(entry.SHA256)) &&
      !context.Done();
  base::Wipe(digest_text);
  if (!intact) {
    base::Wipe(*payload);
    return base::Fail(ErrArchiveChanged);
  }
  // Written on success only; after a failure the caller's array is as it was.
  if (digest != nullptr) *digest = read_digest;
  // Moves the buffer out of the Result, which avoids copying a payload that may be 512 MiB long.
  return std::move(*payload);
}

}  // namespace cspproductpackage
