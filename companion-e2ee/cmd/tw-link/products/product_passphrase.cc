/*
 * Provides the passphrase, either from an owner file that is created on first use or freshly made
 * in memory, and prepares the directory of the routing store. Ensuring the file yields its path;
 * loading yields the secret itself. Both apply the same minimum length to file content.
 */
#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

namespace twlinkproducts {
namespace {

namespace fs = std::filesystem;

// Counts without copying the secret. Blanks inside the text count, those at the ends do not: " a
// b\n" gives 3, and blanks alone give 0.
size_t trimmedLength(base::ByteSpan bytes) {
  auto blank = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t first = 0;
  size_t last = bytes.size();
  while (first < last && blank(bytes[first])) ++first;
  while (last > first && blank(bytes[last - 1])) --last;
  return last - first;
}

// 32 random bytes as 43 characters of unpadded base64.
base::Result<base::SecureBytes> freshPassphrase(base::RandomSource& random) {
  base::SecretArray<32> raw;
  if (!random.Fill(raw.span())) return base::Fail(ErrVaultRandomness);
  std::string text = base::Base64RawEncode(raw.span());
  base::SecureBytes out(text.begin(), text.end());
  // A plain string does not clear its memory, so the encoded copy is wiped by hand.
  base::Wipe(text.data(), text.size());
  return out;
}

}  // namespace

base::Result<std::string> ensureMobileProductPassphrase(std::string_view path,
                                                        base::RandomSource& random) {
  const fs::path file(path);
  TW_RETURN_IF_ERROR(
      ownerfile::EnsureDirectory(file.parent_path().empty() ? "." : file.parent_path().string()));
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as an existing file and is never taken
  // for a free name.
  if (lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(ownerfile::ErrnoError("lstat", path, errno));
    TW_ASSIGN_OR_RETURN(base::SecureBytes fresh, freshPassphrase(random));
    auto created = ownerfile::WriteExclusive(path, fresh);
    if (created) return created;
    // Another process made it first: the winner's file is the one to use.
    if (ownerfile::Read(path, kMaxPassphraseFile)) return std::string(path);
    // If the file cannot be read either, the creation error is reported, as the first cause.
    return base::Fail(created.error());
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes content, ownerfile::Read(path, kMaxPassphraseFile));
  // An existing file that is too short is refused and left as it is, not replaced.
  if (trimmedLength(content) < kMinPassphrase) return base::Fail(ErrVaultPassphraseRejected);
  return std::string(path);
}

base::Result<base::SecureBytes> loadMobileProductPassphrase(std::string_view path,
                                                            bool generate_in_memory,
                                                            base::RandomSource& random) {
  // In this mode the path is not used and nothing is written.
  if (generate_in_memory) return freshPassphrase(random);
  auto content = ownerfile::Read(path, kMaxPassphraseFile);
  // A file that cannot be read and one that is too short give the same error. Trimming only
  // measures: the content is returned with its blanks.
  if (!content || trimmedLength(*content) < kMinPassphrase) {
    return base::Fail(ErrVaultPassphraseRequired);
  }
  return content;
}

base::Status ensureMobileRoutingStore(std::string_view store_root, std::string_view package_root) {
  if (store_root.empty() || package_root.empty()) return base::Fail(ErrRoutingDirectory);
  const fs::path root(package_root);
  // The paths are compared as text, without resolving links: "/p/./data/sessions" matches the
  // package root "/p".
  if (fs::path(store_root).lexically_normal() == (root / "data" / "sessions").lexically_normal()) {
    struct stat st {};
    // The package root has to exist already and be a real directory; a link to one is refused.
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(ErrPackageDirectory);
    }
    if (!ownerfile::EnsureDirectory((root / "data").string())) {
      return base::Fail(ErrPrivateDataDirectory);
    }
  }
  if (!ownerfile::EnsureDirectory(store_root)) return base::Fail(ErrRoutingDirectory);
  return base::Ok();
}

}  // namespace twlinkproducts
