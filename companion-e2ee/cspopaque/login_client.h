#ifndef COMPANION_E2EE_CSPOPAQUE_LOGIN_CLIENT_H_
#define COMPANION_E2EE_CSPOPAQUE_LOGIN_CLIENT_H_

#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/internal/opaque/client.h"

namespace cspopaque {

inline constexpr size_t kKE1Size = 96;
inline constexpr size_t kKE2Size = 320;
inline constexpr size_t kKE3Size = 64;
inline constexpr size_t kSessionKeySize = 64;

inline const base::Error& ErrCredentialRequired =
    base::Sentinel("32-byte OPAQUE credential required");
inline const base::Error& ErrKE1Length = base::Sentinel("unexpected OPAQUE KE1 length");
inline const base::Error& ErrKE2Rejected = base::Sentinel("OPAQUE KE2 rejected");
inline const base::Error& ErrLoginOutputLength =
    base::Sentinel("unexpected OPAQUE login output length");

struct LoginFinish {
  base::Bytes KE3;
  // Owned by the caller, who feeds it to the login key schedule.
  base::SecretArray<kSessionKeySize> SessionKey;
};

// The agent's half of one OPAQUE login under a stored binding: KE1, then KE3. Between the two the
// engine state holds the credential, the OPRF blind and the key share; it is dropped by KE3
// whatever its outcome, or by Close. The login run owns it; one task uses it at a time.
class LoginClient {
 public:
  // A moved-from client holds no state.
  LoginClient(LoginClient&& other) noexcept
      : binding_(std::move(other.binding_)),
        client_(std::exchange(other.client_, std::nullopt)),
        random_(other.random_) {}
  LoginClient& operator=(LoginClient&& other) noexcept {
    if (this != &other) {
      Close();
      binding_ = std::move(other.binding_);
      client_ = std::exchange(other.client_, std::nullopt);
      random_ = other.random_;
    }
    return *this;
  }
  LoginClient(const LoginClient&) = delete;
  LoginClient& operator=(const LoginClient&) = delete;
  ~LoginClient() { Close(); }

  base::Result<base::Bytes> KE1(base::ByteSpan credential);
  base::Result<LoginFinish> KE3(base::ByteSpan ke2);
  void Close();

  const Binding& binding() const { return binding_; }

 private:
  friend base::Result<LoginClient> NewLoginClient(const Binding&, base::RandomSource&);
  LoginClient(Binding binding, opaque::Client client, base::RandomSource& random)
      : binding_(std::move(binding)), client_(std::move(client)), random_(&random) {}

  Binding binding_;
  std::optional<opaque::Client> client_;
  base::RandomSource* random_;
};

// Blinds, nonces and key shares of the login come from `random`, which must outlive the client.
base::Result<LoginClient> NewLoginClient(const Binding& binding,
                                         base::RandomSource& random = base::SystemRandom());

}  // namespace cspopaque

#endif  // COMPANION_E2EE_CSPOPAQUE_LOGIN_CLIENT_H_
