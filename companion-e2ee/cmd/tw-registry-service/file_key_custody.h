#ifndef COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_FILE_KEY_CUSTODY_H_
#define COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_FILE_KEY_CUSTODY_H_

// The Registry's signing key held from an owner-private file: the 32-byte Ed25519 seed is read
// once, kept in memory that wipes itself, and used only through the signing authority.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/primitives/ed25519.h"
#include "base/result.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"

namespace twregistryservice {

inline const base::Error& ErrSigningKeyFile =
    base::Sentinel("Registry signing key file must hold a 32-byte Ed25519 seed");

class FileKeyCustody : public std::enable_shared_from_this<FileKeyCustody> {
 public:
  // The file must belong to the user and grant nothing to group or others.
  static base::Result<std::shared_ptr<FileKeyCustody>> Load(std::string_view path);
  FileKeyCustody(const FileKeyCustody&) = delete;
  FileKeyCustody& operator=(const FileKeyCustody&) = delete;

  const primitives::Ed25519PublicKey& public_key() const { return key_.public_key; }
  // The callables keep the custody alive; `close` wipes the key and ends signing.
  cspregistrytrust::KeyCustody Callables();

 private:
  explicit FileKeyCustody(primitives::Ed25519KeyPair key) : key_(std::move(key)) {}

  base::Result<base::Bytes> Sign(base::ByteSpan label, base::ByteSpan message);
  void Close();

  std::mutex mu_;
  primitives::Ed25519KeyPair key_;
  std::atomic<bool> alive_{true};
};

}  // namespace twregistryservice

#endif  // COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_FILE_KEY_CUSTODY_H_
