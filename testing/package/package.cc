/*
 * Builds a product package directory from already built binaries. WritePackage copies each input
 * into the output directory, records its size and SHA-256 in a manifest, then has SignedRelease
 * sign a claim over the digest of that manifest's exact text. The chain runs from signature to
 * manifest digest to file digests, so the payload bytes must be final before the manifest is
 * written out as text, and the manifest before signing. Inputs are held whole in memory, and the
 * same buffer is both hashed and written, so an entry describes the bytes handed to Replace.
 */
#include "testing/package/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductrelease/body.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace twpackage {
namespace {

namespace fs = std::filesystem;

// The partners whose lab and test releases a lab link program admits: every such claim is of
// release 1 or later.
const std::vector<cspproductrelease::Requirement>& Partners() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<cspproductrelease::Requirement> partners = {
      {.Product = "tw-companion", .MinimumRelease = 1},
      {.Product = "tw-mobile", .MinimumRelease = 1},
      {.Product = "tw-relay", .MinimumRelease = 1},
  };
  return partners;
}

// Writes `contents` under a temporary name beside `path`, then renames it over `path`, so that a
// reader never sees half a file.
base::Status Replace(const fs::path& path, base::ByteSpan contents, mode_t mode) {
  const fs::path temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL refuses a name that already exists, which is why a leftover from an interrupted run is
  // unlinked first.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail("cannot create " + temporary.string());
  size_t written = 0;
  // One write may take only part of the data: if 60 of 100 bytes go out, the next call starts at
  // offset 60 and asks for 40. Stopping early leaves `written` short, which the check below turns
  // into a failure.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask: 0755 under umask 077 creates 0700, and fchmod puts
  // 0755 back. The fsync comes before the rename so that the final name does not come to point at
  // data still unwritten.
  const bool ok = written == contents.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return base::Fail("cannot write " + path.string());
  }
  return base::Ok();
}

// Reads to end of file in 64 KiB steps. An empty file counts as an error, so callers get at least
// one byte on success.
base::Result<base::Bytes> ReadWhole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("cannot read " + path.string());
  base::Bytes out;
  uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return base::Fail("cannot read " + path.string());
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  if (out.empty()) return base::Fail("empty executable " + path.string());
  return out;
}

// Fills a claim that binds the product and release number to the manifest's digest, signs it with
// the lab root key and checks the result through the verifier. Any failing step returns its error
// and no bytes.
base::Result<base::Bytes> SignedRelease(base::ByteSpan manifest, uint64_t release) {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  // Only the first 32 bytes of the secret are used, as the signing seed.
  const base::ByteSpan seed(root.secret.data(), 32);
  cspproductrelease::Body body;
  body.Domain = std::string(cspproductrelease::kClaimDomain);
  body.Version = cspproductrelease::kClaimVersion;
  body.Product = std::string(kProduct);
  body.Release = release;
  body.ArtifactManifestSHA256 = cspwire::ByteString(primitives::Sha256(manifest));
  body.RequiresMinimum = cspwire::List<cspproductrelease::Requirement>(Partners());
  TW_ASSIGN_OR_RETURN(auto key_id, cspproductrelease::SigningKeyID(root.public_key));
  body.SigningKeyID = cspwire::ByteString(key_id);
  TW_RETURN_IF_ERROR(cspproductrelease::validateBody(body));
  // The signature covers these encoded bytes, so the body must be complete before this point; a
  // later change to `body` would not reach the envelope.
  TW_ASSIGN_OR_RETURN(base::Bytes body_bytes, cspwire::MarshalExact(body));
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspwire::SignEnvelope(cspproductrelease::kClaimDomain, body_bytes, seed));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(envelope));
  // The claim must verify under the key the lab profile carries before it is written.
  TW_RETURN_IF_ERROR(cspproductrelease::VerifyArtifact(encoded, root.public_key, kProduct,
                                                       primitives::Sha256(manifest)));
  return encoded;
}

// The explorer as its application bundle's one program: the directories below the bundle and
// the executable, but no entry for "TWFileExplorer.app/" itself.
base::Result<base::Bytes> ExplorerArchive(base::ByteSpan executable) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) return base::Fail("cannot make the explorer archive");
  // The opened archive takes over one reference to the buffer and drops it when closed or
  // discarded. This extra reference keeps the buffer alive so the finished archive can be read
  // back from it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  bool ok = archive != nullptr;
  for (const char* dir : {"TWFileExplorer.app/Contents", "TWFileExplorer.app/Contents/MacOS"}) {
    // Once a step fails, `ok` stays false: the index becomes -1 and the later steps are skipped.
    // The Unix mode sits in the upper 16 bits of the attributes, here a directory with 0700.
    const zip_int64_t index = ok ? zip_dir_add(archive, dir, ZIP_FL_ENC_UTF_8) : -1;
    ok = index >= 0 && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index),
                                                        0, ZIP_OPSYS_UNIX, (040700u) << 16) == 0;
  }
  // The last argument 0 leaves the memory with the caller, and libzip reads it only when the
  // archive is closed, so `executable` must outlive zip_close.
  zip_source_t* member =
      ok ? zip_source_buffer(archive, executable.data(), executable.size(), 0) : nullptr;
  const zip_int64_t index =
      member != nullptr
          ? zip_file_add(archive, std::string(kExplorerMember).c_str(), member, ZIP_FL_ENC_UTF_8)
          : -1;
  // zip_file_add takes ownership of the source only when it succeeds; after a failure it must be
  // freed here.
  if (index < 0 && member != nullptr) zip_source_free(member);
  ok = index >= 0 && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                      ZIP_OPSYS_UNIX, (0100755u) << 16) == 0;
  // zip_close writes the archive into the buffer and frees the handle. When it fails the handle is
  // still open, so zip_discard has to release it.
  if (archive != nullptr && (!ok || zip_close(archive) != 0)) {
    zip_discard(archive);
    ok = false;
  }
  base::Bytes bytes;
  zip_stat_t stat;
  // The size is known only after the close, and a read that returns fewer bytes than that counts
  // as failure.
  if (ok && zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(stat.size);
    ok = zip_source_read(buffer, bytes.data(), bytes.size()) ==
         static_cast<zip_int64_t>(bytes.size());
    zip_source_close(buffer);
  } else {
    ok = false;
  }
  zip_source_free(buffer);
  if (!ok) return base::Fail("cannot make the explorer archive");
  return bytes;
}

cspproductpackage::ManifestFile EntryFor(std::string_view name, base::ByteSpan bytes) {
  cspproductpackage::ManifestFile entry;
  entry.Name = std::string(name);
  entry.Bytes = bytes.size();
  entry.SHA256 = base::HexEncode(primitives::Sha256(bytes));
  return entry;
}

}  // namespace

base::Status WritePackage(const PackageOptions& options) {
  // Release 0 is refused along with empty paths, before anything is read or written.
  if (options.executable.empty() || options.out.empty() || options.release == 0 ||
      options.release > cspproductrelease::kMaxRelease) {
    return base::Fail("executable, output directory and a release from 1 are required");
  }
  TW_ASSIGN_OR_RETURN(base::Bytes executable, ReadWhole(options.executable));
  std::error_code ec;
  fs::create_directories(options.out, ec);
  // A directory that already exists is no error, so a package can be written again over an earlier
  // one.
  if (ec || !fs::is_directory(options.out)) {
    return base::Fail("cannot create " + options.out.string());
  }
  TW_RETURN_IF_ERROR(Replace(options.out / kExecutableName, executable, 0755));

  cspproductpackage::Manifest manifest;
  manifest.Format = std::string(cspproductpackage::kManifestFormat);
  manifest.Product = std::string(kProduct);
  manifest.Files.push_back(EntryFor(kExecutableName, executable));
  for (const auto& [name, path] : options.helpers) {
    TW_ASSIGN_OR_RETURN(base::Bytes helper, ReadWhole(path));
    TW_RETURN_IF_ERROR(Replace(options.out / name, helper, 0755));
    manifest.Files.push_back(EntryFor(name, helper));
  }
  if (!options.explorer.empty()) {
    TW_ASSIGN_OR_RETURN(base::Bytes explorer, ReadWhole(options.explorer));
    TW_ASSIGN_OR_RETURN(base::Bytes archive, ExplorerArchive(explorer));
    TW_RETURN_IF_ERROR(Replace(options.out / kExplorerArchiveName, archive, 0644));
    manifest.Files.push_back(EntryFor(kExplorerArchiveName, archive));
  }
  // Listed in byte order, as manifests are.
  std::sort(manifest.Files.begin(), manifest.Files.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  const std::string text = jsonrecord::Write(manifest);
  const base::ByteSpan manifest_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Signing happens before either the manifest or the claim is replaced, so a signing failure
  // leaves both of those files as they were.
  TW_ASSIGN_OR_RETURN(base::Bytes release, SignedRelease(manifest_bytes, options.release));
  TW_RETURN_IF_ERROR(
      Replace(options.out / cspproductpackage::kManifestFileName, manifest_bytes, 0644));
  return Replace(options.out / cspproductpackage::kReleaseFileName, release, 0644);
}

}  // namespace twpackage
