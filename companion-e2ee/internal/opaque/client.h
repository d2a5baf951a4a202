#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_CLIENT_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_CLIENT_H_

#include <optional>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/registration.h"

namespace opaque {

using SessionKey = SecretDigest;

struct LoginResult {
  KE3 ke3;
  SessionKey session_key;
  ExportKey export_key;
};

// The client half of one OPAQUE-3DH login: GenerateKE1, then GenerateKE3. Between the two it
// holds the password, the OPRF blind, the ephemeral key share and KE1. It serves one login only:
// GenerateKE3 drops that state whatever its outcome, and Clear drops it at any time. One task
// uses it at a time.
class Client {
 public:
  static base::Result<Client> Create(Configuration config);

  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Clear(); }

  // Draws, in this order, the OPRF blind (64 bytes, reduced), the client nonce and the key share
  // seed. Fails with ErrState once KE1 was generated or the state was dropped.
  base::Result<KE1> GenerateKE1(base::ByteSpan password, base::RandomSource& random);

  // Identities as in registration (empty for none). Fails with ErrState without a pending KE1,
  // with ErrEnvelopeRecovery for a wrong password or record, with ErrServerAuthentication for a
  // server MAC that does not verify.
  base::Result<LoginResult> GenerateKE3(base::ByteSpan client_identity,
                                        base::ByteSpan server_identity, const KE2& ke2);

  // Wipes and drops the state; harmless when there is none.
  void Clear();
  bool HasState() const { return state_.has_value(); }

 private:
  struct State {
    base::SecureBytes password;
    Scalar blind;
    Scalar client_secret;
    KE1 ke1;
  };

  explicit Client(Configuration config) : config_(std::move(config)) {}

  Configuration config_;
  bool started_ = false;
  std::optional<State> state_;
};

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_CLIENT_H_
