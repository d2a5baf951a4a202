#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_H_

#include <optional>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/client.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/server_setup.h"

namespace opaque {

// The server half of one OPAQUE-3DH login: GenerateKE2, then Finish. Between the two it holds the
// expected client MAC and the session key, and hands out the key only for a KE3 that verifies.
// It serves one login only; one task uses it at a time.
class Server {
 public:
  static base::Result<Server> Create(Configuration config);

  Server(Server&&) = default;
  Server& operator=(Server&&) = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Clear(); }

  // Answers `ke1` for the credential `credential_identifier` with `record` (a fake record for an
  // unknown credential). Draws, in this order, the masking nonce, the server nonce and the key
  // share seed. Fails with ErrState when called a second time.
  base::Result<KE2> GenerateKE2(const ServerSetup& setup, base::ByteSpan server_identity,
                                const RegistrationRecord& record,
                                base::ByteSpan credential_identifier, const KE1& ke1,
                                base::ByteSpan client_identity, base::RandomSource& random);

  // ServerFinish: the session key when `ke3` carries the expected MAC, else
  // ErrClientAuthentication. The state is dropped whatever the outcome.
  base::Result<SessionKey> Finish(const KE3& ke3);

  void Clear();
  bool HasState() const { return state_.has_value(); }

 private:
  struct State {
    SecretDigest expected_client_mac;
    SessionKey session_key;
  };

  explicit Server(Configuration config) : config_(std::move(config)) {}

  Configuration config_;
  bool started_ = false;
  std::optional<State> state_;
};

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_SERVER_H_
