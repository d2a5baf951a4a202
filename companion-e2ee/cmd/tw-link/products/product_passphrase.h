#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_

// The local files every Companion product connection needs before it starts: the owner-only file
// with the passphrase of the package's vault, and the owner-only routing store. The window, the
// command `connect` and the owner's launcher open the one vault of the package with this file,
// so a file is made only while no vault exists: a new file beside an existing vault could never
// open it.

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

// The file at `path`, made when missing while `package_root` has no vault ("data/vault"); the
// path to use.
base::Result<std::string> ensureMobileProductPassphrase(
    std::string_view path, std::string_view package_root,
    base::RandomSource& random = base::SystemRandom());

// The file's content as read, line end included, or 43 fresh characters held only in memory.
base::Result<base::SecureBytes> loadMobileProductPassphrase(
    std::string_view path, bool generate_in_memory,
    base::RandomSource& random = base::SystemRandom());

// The store root made owner-private; for the default store of `package_root` ("data/sessions")
// the package root must be a real directory and its "data" is made owner-private too.
base::Status ensureMobileRoutingStore(std::string_view store_root, std::string_view package_root);

}  // namespace twlinkproducts

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_PASSPHRASE_H_
