/*
 * Wraps Argon2idStretch in a process-wide, mutex-guarded map from passphrase and salt to the
 * result, and counts the runs that succeeded.
 */
#include "companion-e2ee/cspvault/remembered_stretch.h"

#include <map>
#include <mutex>

namespace cspvault {
namespace {

struct memo {
  std::mutex mu;
  std::map<std::pair<base::Bytes, base::Bytes>, base::SecureBytes> results;
  size_t runs = 0;
};

memo& Memo() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static memo* m = new memo();
  return *m;
}

}  // namespace

PassphraseStretch RememberedArgon2id() {
  return [](base::ByteSpan passphrase, base::ByteSpan salt) -> base::Result<base::SecureBytes> {
    memo& m = Memo();
    std::pair<base::Bytes, base::Bytes> key{base::ToBytes(passphrase), base::ToBytes(salt)};
    {
      std::lock_guard lock(m.mu);
      if (auto it = m.results.find(key); it != m.results.end()) return it->second;
    }
    // The lock is not held during the slow stretch, so other lookups go on meanwhile. A failure
    // returns here, neither counted nor remembered.
    TW_ASSIGN_OR_RETURN(base::SecureBytes master, Argon2idStretch(passphrase, salt));
    std::lock_guard lock(m.mu);
    ++m.runs;
    m.results.emplace(std::move(key), master);
    return master;
  };
}

size_t RememberedArgon2idRuns() {
  std::lock_guard lock(Memo().mu);
  return Memo().runs;
}

}  // namespace cspvault
