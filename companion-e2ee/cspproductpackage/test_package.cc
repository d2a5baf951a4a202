/*
 * Builds product packages on disk for tests: files go into a fresh temporary directory, a JSON
 * manifest lists their sizes and digests, and a signed release claim covers the manifest's digest.
 * The order matters, since EntryFor measures files already written and WriteRelease reads the
 * manifest back from disk. A directory that can't be made or a write seen to fail aborts the
 * process, so a test doesn't go on with half a package.
 */
#include "companion-e2ee/cspproductpackage/test_package.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/primitives/hash.h"

namespace cspproductpackage::testing {
namespace {

namespace fs = std::filesystem;

fs::path MakeTempDirectory() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
  // afterwards holds the real directory name.
  std::string pattern = (fs::temp_directory_path() / "tw-product-package-XXXXXX").native();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace

TestPackage::TestPackage()
    : directory_(MakeTempDirectory()),
      key_(cspproductrelease::testing::ReleaseKey::FromByte(0x5a)) {}

TestPackage::~TestPackage() {
  // The overload that takes an error code reports a failed removal there; an exception leaving a
  // destructor would end the process.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void TestPackage::Fill(TestPackage& package, std::string_view product) {
  // Starts over, so that a link a test left behind is not written through.
  for (const fs::directory_entry& entry : fs::directory_iterator(package.directory_)) {
    // For a symbolic link this removes the link itself and leaves its target alone.
    fs::remove_all(entry.path());
  }
  package.WriteFile(kExecutable, "#!/bin/sh\necho tarnwick link\n");
  // A file created through a stream has no execute permission, so it is granted here, to the owner
  // alone.
  fs::permissions(package.ExecutablePath(), fs::perms::owner_all);
  package.WriteFile(kHelper, "#!/bin/sh\necho stream control\n");
  package.WriteFile(kArchive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // Listed in byte order: upper case sorts before lower case.
  package.WriteManifestAndRelease(product, {package.EntryFor(kExecutable),
                                            package.EntryFor(kArchive), package.EntryFor(kHelper)});
}

void TestPackage::WriteFile(std::string_view name, std::string_view contents) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) std::abort();
}

std::string TestPackage::ReadFile(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream contents;
  // A file that is missing or empty yields an empty string, with no error to tell the two apart.
  contents << in.rdbuf();
  return contents.str();
}

ManifestFile TestPackage::EntryFor(std::string_view name) const {
  // Streamed, since a test may list a file as large as a payload may be.
  std::ifstream in(Path(name), std::ios::binary);
  primitives::Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  ManifestFile file;
  file.Name = std::string(name);
  // A read that fills only part of the buffer counts as failed, yet gcount still holds its bytes.
  // With 1 MiB plus 5 bytes, the first read gives 1048576, the second fails with 5, and the third
  // gives 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    const auto count = static_cast<size_t>(in.gcount());
    hasher.Update(base::AsBytes(std::string_view(buffer.data(), count)));
    file.Bytes += count;
  }
  file.SHA256 = base::HexEncode(hasher.Final());
  return file;
}

// Entries go out as given, with no sorting, escaping or check for duplicates, so a test can also
// write a manifest that breaks the rules.
std::string TestPackage::ManifestText(std::string_view product,
                                      const std::vector<ManifestFile>& files) {
  std::string text = "{\"format\":\"" + std::string(kManifestFormat) + "\",\"product\":\"" +
                     std::string(product) + "\",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"name\":\"" + files[i].Name + "\",\"bytes\":" + std::to_string(files[i].Bytes) +
            ",\"sha256\":\"" + files[i].SHA256 + "\"}";
  }
  return text + "]}";
}

void TestPackage::WriteManifestAndRelease(std::string_view product,
                                          const std::vector<ManifestFile>& files,
                                          uint64_t release) const {
  WriteFile(kManifestFileName, ManifestText(product, files));
  WriteRelease(product, release, ReleasePath());
}

void TestPackage::WriteRelease(std::string_view product, uint64_t release,
                               const fs::path& path) const {
  // The digest covers the bytes on disk, so a test can alter the manifest file and then sign a
  // claim that matches the altered text.
  const std::string manifest = ReadFile(kManifestFileName);
  auto body = cspproductrelease::testing::NewBody(
      product, release, primitives::Sha256(base::AsBytes(manifest)), key_);
  base::Bytes envelope = cspproductrelease::testing::SignBody(body, key_);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(envelope.data()),
            static_cast<std::streamsize>(envelope.size()));
  if (!out) std::abort();
}

}  // namespace cspproductpackage::testing
