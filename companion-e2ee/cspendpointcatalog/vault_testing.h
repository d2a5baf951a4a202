#ifndef COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_TESTING_H_
#define COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_TESTING_H_

// The vault-backed follower for its own tests and those of its users: what a caller of the
// system never sets.

#include <functional>
#include <memory>

#include "companion-e2ee/cspendpointcatalog/vault.h"

namespace cspendpointcatalog {

struct VaultSeams {
  // Called just before every vault commit of the client, its activation included, so that a test
  // can play another writer between load and commit.
  std::function<void()> beforeCommit;
};

base::Result<std::unique_ptr<VaultClient>> NewVaultClientForTesting(cspvault::Store* store,
                                                                    WallTime now,
                                                                    const AttachmentID& attachment,
                                                                    const BootGeneration& boot,
                                                                    VaultSeams seams);

}  // namespace cspendpointcatalog

#endif  // COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_TESTING_H_
