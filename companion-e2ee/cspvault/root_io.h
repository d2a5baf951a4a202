#ifndef COMPANION_E2EE_CSPVAULT_ROOT_IO_H_
#define COMPANION_E2EE_CSPVAULT_ROOT_IO_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspvault/file_ops.h"

namespace cspvault {

// A write of the store that may or may not have taken effect on disk. A store that sees it
// (directly or wrapped) refuses further commits and reads until it is reopened, and the reopening
// shows whichever state the head on disk names.
inline const base::Error& ErrPublicationOutcomeUnknown =
    base::Sentinel("portable vault publication outcome unknown");

// The sentinel itself without a cause; otherwise "portable vault publication outcome unknown: "
// and the cause's text, recognised as the sentinel.
base::Error publicationOutcomeUnknown(const std::optional<base::Error>& cause);

// A held lock that `Close` gives back.
class closer {
 public:
  virtual ~closer() = default;
  virtual base::Status Close() = 0;
};

// The eight file operations through which the store touches its directory. Directories are
// named relative to the root ("" for the root itself); names are single components.
class vaultRootIO {
 public:
  virtual ~vaultRootIO() = default;

  virtual base::Status initialize() = 0;
  virtual base::Status validate() = 0;
  virtual base::Result<std::unique_ptr<closer>> lock() = 0;
  // Makes `contents` visible under `name` only once they are on stable storage, and never
  // replaces an existing name.
  virtual base::Status publishImmutable(std::string_view directory, std::string_view name,
                                        base::ByteSpan contents) = 0;
  // Replaces "heads"/"vault-head.cbor" by one atomic rename.
  virtual base::Status replaceHead(std::string_view name, base::ByteSpan contents) = 0;
  virtual base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                                size_t max_size) = 0;
  virtual base::Result<std::vector<std::string>> listRegular(std::string_view directory) = 0;
  virtual base::Status removeRegular(std::string_view directory, std::string_view name) = 0;
};

// The exclusive advisory lock on "vault.lock", held for as long as a store has the vault open.
class unixRootLock final : public closer {
 public:
  unixRootLock(fileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  unixRootLock(const unixRootLock&) = delete;
  unixRootLock& operator=(const unixRootLock&) = delete;
  ~unixRootLock() override { (void)Close(); }

  // Releases the lock and closes the file: the release error if there was one, else the close
  // error. A second call does nothing.
  base::Status Close() override;

 private:
  fileOps& ops_;
  int fd_;
};

// vaultRootIO on the platform's file system below one absolute root.
class pathVaultRootIO final : public vaultRootIO {
 public:
  explicit pathVaultRootIO(std::string root_path, fileOps& ops = SystemFileOps(),
                           base::RandomSource& random = base::SystemRandom())
      : root(std::move(root_path)), ops_(ops), random_(random) {}

  base::Status initialize() override;
  base::Status validate() override;
  base::Result<std::unique_ptr<closer>> lock() override;
  base::Status publishImmutable(std::string_view directory, std::string_view name,
                                base::ByteSpan contents) override;
  base::Status replaceHead(std::string_view name, base::ByteSpan contents) override;
  base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                        size_t max_size) override;
  base::Result<std::vector<std::string>> listRegular(std::string_view directory) override;
  base::Status removeRegular(std::string_view directory, std::string_view name) override;

  const std::string root;

 private:
  fileOps& ops_;
  base::RandomSource& random_;
};

// The platform side of pathVaultRootIO. Errors of the system calls come back as
// "<call> <path>: <description>" carrying ownerfile::ErrnoDetail.
base::Status platformInitializeRoot(const std::string& root, fileOps& ops);
base::Status platformValidateRoot(const std::string& root, fileOps& ops);
base::Result<std::unique_ptr<closer>> platformLockRoot(const std::string& root, fileOps& ops);
// A failing flush of the directory after the rename has taken effect leaves the file published
// while the flush's error is reported; that comes back as publicationOutcomeUnknown of it.
base::Status platformPublishImmutable(const std::string& root, std::string_view directory,
                                      std::string_view name, base::ByteSpan contents, fileOps& ops,
                                      base::RandomSource& random);
// The same holds for the head: once the rename has replaced it, the new head may be durable.
base::Status platformReplaceHead(const std::string& root, std::string_view name,
                                 base::ByteSpan contents, fileOps& ops, base::RandomSource& random);
base::Result<base::Bytes> platformReadRegular(const std::string& root, std::string_view directory,
                                              std::string_view name, size_t max_size, fileOps& ops);
base::Result<std::vector<std::string>> platformListRegular(const std::string& root,
                                                           std::string_view directory,
                                                           fileOps& ops);
base::Status platformRemoveRegular(const std::string& root, std::string_view directory,
                                   std::string_view name, fileOps& ops);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_ROOT_IO_H_
