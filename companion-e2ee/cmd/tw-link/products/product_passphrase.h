#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_

// The local files every Companion product connection needs before it starts: the owner-only file
// with the passphrase of a vault, and the owner-only routing store. A file is only ever judged by
// itself: which vault it opens is the caller's (the package's own beside the store root's
// "mobile-companion-product.passphrase", the Registry routing store's beside
// "registry-routing.passphrase"), so nothing here looks at a vault.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"

namespace twlinkproducts {

inline const base::Error& ErrVaultRandomness =
    base::Sentinel("local TW Link Vault randomness unavailable");
inline const base::Error& ErrVaultPassphraseRejected =
    base::Sentinel("local TW Link Vault passphrase rejected");
inline const base::Error& ErrVaultPassphraseRequired =
    base::Sentinel("bounded owner-private TW Link Vault passphrase required");
inline const base::Error& ErrRoutingDirectory =
    base::Sentinel("local TW Link routing directory unavailable");
inline const base::Error& ErrPackageDirectory =
    base::Sentinel("local TW Link package directory unavailable");
inline const base::Error& ErrPrivateDataDirectory =
    base::Sentinel("local TW Link private data directory unavailable");

inline constexpr std::string_view kProductPassphraseFile = "mobile-companion-product.passphrase";
inline constexpr size_t kMaxPassphraseFile = 4096;
inline constexpr size_t kMinPassphrase = 15;

// The file at `path`, made with 43 fresh characters when missing; the path to use.
base::Result<std::string> ensureMobileProductPassphrase(
    std::string_view path, base::RandomSource& random = base::SystemRandom());

// The file's content as read, line end included, or 43 fresh characters held only in memory.
base::Result<base::SecureBytes> loadMobileProductPassphrase(
    std::string_view path, bool generate_in_memory,
    base::RandomSource& random = base::SystemRandom());

// The store root made owner-private; for the default store of `package_root` ("data/sessions")
// the package root must be a real directory and its "data" is made owner-private too.
base::Status ensureMobileRoutingStore(std::string_view store_root, std::string_view package_root);

}  // namespace twlinkproducts

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_
