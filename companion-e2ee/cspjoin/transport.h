#ifndef COMPANION_E2EE_CSPJOIN_TRANSPORT_H_
#define COMPANION_E2EE_CSPJOIN_TRANSPORT_H_

#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/role.h"
#include "companion-e2ee/internal/noise/symmetric_state.h"

namespace cspjoin {

// Largest plaintext, so that a ciphertext fits the 16384-byte frame of kind 0x20.
inline constexpr size_t kMaxTransportPlaintext = 16368;
inline constexpr size_t kMinTransportCiphertext = 16;
inline constexpr size_t kMaxTransportCiphertext = 16384;

inline const base::Error& ErrTransportUnavailable = base::Sentinel("Noise transport unavailable");
inline const base::Error& ErrTransportFrame =
    base::Sentinel("bounded Noise transport frame required");
inline const base::Error& ErrTransportAuthentication =
    base::Sentinel("Noise transport authentication failed");

// The re-keyed Noise cipher states that protect every message after the handshake: the join
// proofs and confirmations, then enrolment and prepared reconciliation. The associated data of
// each message repeats its frame header and binds a context (the join run passes T0). Any failure
// other than a refusal closes it for good; messages must be opened in the order they were sealed.
class Transport {
 public:
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The payload of one frame of kind 0x20.
  base::Result<base::Bytes> Encrypt(base::ByteSpan plaintext, base::ByteSpan context);
  base::Result<base::SecureBytes> Decrypt(base::ByteSpan ciphertext, base::ByteSpan context);
  // Drops both keys; harmless when already closed.
  void Close();

 private:
  friend class SplitPair;
  Transport(Role role, noise::CipherPair ciphers);
  void CloseLocked();

  std::mutex mu_;
  const Role role_;
  std::optional<noise::CipherPair> ciphers_;
  bool closed_ = false;
};

// 0x20, the ciphertext length as 4 bytes big-endian (the frame header), then SHA-256 of the
// context.
base::Bytes TransportAssociatedData(size_t ciphertext_length, base::ByteSpan context);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_TRANSPORT_H_
