/*
 * Decodes a package manifest and checks its parts. `decodeManifest` checks the record as a whole
 * but not its entries, so a caller must still run `validEntry` over the files in order, passing
 * the preceding one, and `decodeDigest` on each digest.
 */
#include "companion-e2ee/cspproductpackage/manifest.h"

#include "base/encoding.h"
#include "companion-e2ee/cspproductpackage/errors.h"

namespace cspproductpackage {
namespace {

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Result<Manifest> decodeManifest(base::ByteSpan bytes, std::string_view product) {
  Manifest manifest;
  auto status = jsonrecord::ReadStrict(base::AsText(bytes), manifest);
  if (!status || manifest.Format != kManifestFormat || manifest.Product != product ||
      manifest.Files.empty()) {
    return base::Fail(ErrManifestRejected);
  }
  return manifest;
}

bool validFileName(std::string_view name) {
  // Starting with a letter or digit rules out "..", hidden files and names that look like options;
  // the loop below refuses path separators.
  if (name.empty() || name.size() > kMaxFileNameLength || !IsAlnum(name.front())) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool validEntry(const ManifestFile& entry, const ManifestFile* previous) {
  // Strictly rising names make duplicates show up between neighbours: "a" after "a" fails. The
  // order is by byte, so "B" comes before "a".
  return validFileName(entry.Name) && entry.Bytes != 0 &&
         entry.SHA256.size() == kDigestTextLength &&
         (previous == nullptr || previous->Name < entry.Name);
}

std::optional<base::SecretArray<32>> decodeDigest(std::string_view text) {
  std::optional<base::Bytes> decoded = base::HexDecode(text);
  if (!decoded) return std::nullopt;
  std::optional<base::SecretArray<32>> digest;
  // Hex of another length leaves the result empty, and the decoded bytes are wiped either way.
  if (decoded->size() == 32) digest.emplace(*decoded);
  base::Wipe(*decoded);
  return digest;
}

}  // namespace cspproductpackage
