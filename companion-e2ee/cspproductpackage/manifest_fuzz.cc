// Feeds arbitrary text to the manifest decoder; whatever it accepts must hold its count and
// product rules, and the entry checks must be safe on any decoded entry.

#include <cstdlib>

#include "companion-e2ee/cspproductpackage/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = cspproductpackage::decodeManifest(base::ByteSpan(data, size), "tw-link");
  if (!manifest) return 0;
  if (manifest->Files.empty() || manifest->Files.size() > cspproductpackage::kMaxManifestFiles ||
      manifest->Product != "tw-link") {
    std::abort();
  }
  const cspproductpackage::ManifestFile* previous = nullptr;
  for (const auto& file : manifest->Files) {
    if (cspproductpackage::validEntry(file, previous)) {
      (void)cspproductpackage::decodeDigest(file.SHA256);
    }
    previous = &file;
  }
  return 0;
}
