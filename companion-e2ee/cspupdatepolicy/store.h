#ifndef COMPANION_E2EE_CSPUPDATEPOLICY_STORE_H_
#define COMPANION_E2EE_CSPUPDATEPOLICY_STORE_H_

#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"

namespace cspupdatepolicy {

// Every failure of LoadWithKeys: callers may test for it by identity.
inline const base::Error& ErrStateUnknown = base::Sentinel("update policy state unknown");
inline const base::Error& ErrCandidate = base::Sentinel("update policy candidate unavailable");
inline const base::Error& ErrRollback = base::Sentinel("update policy revision rollback rejected");
inline const base::Error& ErrSubstitution =
    base::Sentinel("update policy same-revision substitution rejected");
inline const base::Error& ErrDirectory = base::Sentinel("update policy directory unavailable");

// The file that holds the exact envelope bytes of the newest policy accepted. A policy never
// replaces a newer one, nor another of its own revision, so a network that offers an old or a
// substituted policy cannot turn the decision back.
struct Store {
  std::string path;

  // The stored policy, verified under exactly one of `keys`; a link, anything but a regular file,
  // an empty or oversized file and every verification failure give ErrStateUnknown.
  base::Result<Verified> LoadWithKeys(std::span<const base::Bytes> keys) const;
  // Stores `candidate` when its revision is newer than the stored one (or nothing valid is
  // stored), through a temporary file beside the store that is synced and renamed onto it; the
  // same revision with the same bytes succeeds without writing. A failure leaves the file as it
  // was.
  base::Status ReplaceWithKeys(std::span<const base::Bytes> keys, const Verified& candidate) const;
};

}  // namespace cspupdatepolicy

#endif  // COMPANION_E2EE_CSPUPDATEPOLICY_STORE_H_
