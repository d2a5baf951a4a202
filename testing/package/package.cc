#include "testing/package/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  static const std::vector<cspproductrelease::Requirement> partners = {
      {.Product = "tw-companion", .MinimumRelease = 1},
      {.Product = "tw-relay", .MinimumRelease = 1},
  };
  return partners;
}

// Writes `contents` under a temporary name beside `path`, then renames it over `path`, so that a
// reader never sees half a file.
base::Status Replace(const fs::path& path, base::ByteSpan contents, mode_t mode) {
  const fs::path temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail("cannot create " + temporary.string());
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == contents.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return base::Fail("cannot write " + path.string());
  }
  return base::Ok();
}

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

base::Result<base::Bytes> SignedRelease(base::ByteSpan manifest, uint64_t release) {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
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
  TW_ASSIGN_OR_RETURN(base::Bytes body_bytes, cspwire::MarshalExact(body));
  TW_ASSIGN_OR_RETURN(cspwire::Envelope envelope,
                      cspwire::SignEnvelope(cspproductrelease::kClaimDomain, body_bytes, seed));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(envelope));
  // The claim must verify under the key the lab profile carries before it is written.
  TW_RETURN_IF_ERROR(cspproductrelease::VerifyArtifact(encoded, root.public_key, kProduct,
                                                       primitives::Sha256(manifest)));
  return encoded;
}

}  // namespace

base::Status WritePackage(const PackageOptions& options) {
  if (options.executable.empty() || options.out.empty() || options.release == 0 ||
      options.release > cspproductrelease::kMaxRelease) {
    return base::Fail("executable, output directory and a release from 1 are required");
  }
  TW_ASSIGN_OR_RETURN(base::Bytes executable, ReadWhole(options.executable));
  std::error_code ec;
  fs::create_directories(options.out, ec);
  if (ec || !fs::is_directory(options.out)) {
    return base::Fail("cannot create " + options.out.string());
  }
  TW_RETURN_IF_ERROR(Replace(options.out / kExecutableName, executable, 0755));

  cspproductpackage::Manifest manifest;
  manifest.Format = std::string(cspproductpackage::kManifestFormat);
  manifest.Product = std::string(kProduct);
  cspproductpackage::ManifestFile entry;
  entry.Name = std::string(kExecutableName);
  entry.Bytes = executable.size();
  entry.SHA256 = base::HexEncode(primitives::Sha256(executable));
  manifest.Files.push_back(entry);
  const std::string text = jsonrecord::Write(manifest);
  const base::ByteSpan manifest_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  TW_ASSIGN_OR_RETURN(base::Bytes release, SignedRelease(manifest_bytes, options.release));
  TW_RETURN_IF_ERROR(
      Replace(options.out / cspproductpackage::kManifestFileName, manifest_bytes, 0644));
  return Replace(options.out / cspproductpackage::kReleaseFileName, release, 0644);
}

}  // namespace twpackage
