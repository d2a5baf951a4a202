#ifndef COMPANION_E2EE_CSPJOIN_SPLIT_PAIR_H_
#define COMPANION_E2EE_CSPJOIN_SPLIT_PAIR_H_

#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/role.h"
#include "companion-e2ee/cspjoin/transport.h"
#include "companion-e2ee/internal/noise/symmetric_state.h"

namespace cspjoin {

inline const base::Error& ErrSplitPairConsumed =
    base::Sentinel("Noise split pair already consumed or invalid");
inline const base::Error& ErrTransportTaken = base::Sentinel("join transport already taken");

// What a finished handshake exports: the channel binding, the secret from which the confirmation
// keys and the SAS are derived, and the re-keyed transport (taken once).
class Exported {
 public:
  Exported(Exported&&) = default;
  Exported& operator=(Exported&&) = default;

  cspjoin::Role Role;
  // The final Noise handshake hash.
  std::array<uint8_t, 32> ChannelBinding{};
  base::SecretArray<32> JoinExporter;

  // Hands out the transport; a second call fails.
  base::Result<std::unique_ptr<Transport>> TakeTransport();

 private:
  friend class SplitPair;
  Exported() = default;

  std::unique_ptr<Transport> transport_;
};

// The two cipher states and the channel binding of a finished handshake, usable once: the export
// binds to both transport keys, then re-keys them so that no key used for the export ever
// encrypts a message.
class SplitPair {
 public:
  SplitPair(const SplitPair&) = delete;
  SplitPair& operator=(const SplitPair&) = delete;

  base::Result<Exported> ExportAndRekey();

 private:
  friend class Handshake;
  SplitPair(cspjoin::Role role, noise::CipherPair ciphers, const noise::HandshakeHash& binding);

  std::mutex mu_;
  const cspjoin::Role role_;
  std::optional<noise::CipherPair> ciphers_;
  base::SecretArray<32> channel_binding_;
  bool consumed_ = false;
};

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_SPLIT_PAIR_H_
