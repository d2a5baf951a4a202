/*
 * Loads an Ed25519 seed from a file, derives the key pair and signs with it until closed. Load is
 * the way in, and Callables hands signing, the liveness check and closing to the authority. Sign
 * and Close share one mutex, so a key is not wiped during a signature.
 */
#include "companion-e2ee/cmd/tw-registry-service/file_key_custody.h"

#include "base/bytes.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

namespace twregistryservice {

base::Result<std::shared_ptr<FileKeyCustody>> FileKeyCustody::Load(std::string_view path) {
  // One byte more than a seed, so that a longer file is seen as such.
  TW_ASSIGN_OR_RETURN(base::SecureBytes seed,
                      ownerfile::Read(path, primitives::kEd25519SeedSize + 1));
  if (seed.size() != primitives::kEd25519SeedSize) return base::Fail(ErrSigningKeyFile);
  TW_ASSIGN_OR_RETURN(primitives::Ed25519KeyPair key, primitives::Ed25519KeyPairFromSeed(seed));
  // The constructor is private, so std::make_shared cannot reach it; shared ownership must exist
  // before Callables runs, as shared_from_this needs it.
  return std::shared_ptr<FileKeyCustody>(new FileKeyCustody(std::move(key)));
}

base::Result<base::Bytes> FileKeyCustody::Sign(base::ByteSpan label, base::ByteSpan message) {
  std::lock_guard lock(mu_);
  if (!alive_) return base::Fail(cspregistrytrust::ErrSigningAuthorityUnavailable);
  base::SecureBytes input(label.begin(), label.end());
  input.insert(input.end(), message.begin(), message.end());
  TW_ASSIGN_OR_RETURN(primitives::Ed25519Signature signature,
                      primitives::Ed25519Sign(key_.secret_key, input));
  return base::Bytes(signature.begin(), signature.end());
}

void FileKeyCustody::Close() {
  std::lock_guard lock(mu_);
  // Cleared under the lock, so a later Sign fails before it reads the blanked key. The public key
  // stays readable.
  alive_ = false;
  key_.secret_key = base::SecretArray<primitives::kEd25519SecretKeySize>();
}

cspregistrytrust::KeyCustody FileKeyCustody::Callables() {
  std::shared_ptr<FileKeyCustody> self = shared_from_this();
  return cspregistrytrust::KeyCustody{
      .sign = [self](base::ByteSpan label,
                     base::ByteSpan message) { return self->Sign(label, message); },
      .alive = [self] { return self->alive_.load(); },
      .close = [self] { self->Close(); },
  };
}

}  // namespace twregistryservice
