/*
 * Runs the client side of one OPAQUE login: a validated binding becomes an engine client, KE1
 * produces the first message, and KE3 turns the peer's reply into the last message and the session
 * key. Whether client_ is filled decides if a step may run, so both steps refuse after Close.
 */
#include "companion-e2ee/cspopaque/login_client.h"

#include "companion-e2ee/cspopaque/configuration.h"
#include "companion-e2ee/cspopaque/registration.h"

namespace cspopaque {

base::Result<LoginClient> NewLoginClient(const Binding& binding, base::RandomSource& random) {
  TW_RETURN_IF_ERROR(binding.Validate());
  TW_ASSIGN_OR_RETURN(opaque::Configuration config, Configuration(binding.Context));
  TW_ASSIGN_OR_RETURN(opaque::Client client, opaque::Client::Create(std::move(config)));
  return LoginClient(binding, std::move(client), random);
}

base::Result<base::Bytes> LoginClient::KE1(base::ByteSpan credential) {
  // A refusal here keeps the engine state, so the caller may try again with a 32-byte credential;
  // a KE3 refusal closes the client.
  if (!client_ || credential.size() != kCredentialSize) return base::Fail(ErrCredentialRequired);
  TW_ASSIGN_OR_RETURN(opaque::KE1 ke1, client_->GenerateKE1(credential, *random_));
  base::Bytes out = ke1.Serialize();
  if (out.size() != kKE1Size) {
    Close();
    return base::Fail(ErrKE1Length);
  }
  return out;
}

base::Result<LoginFinish> LoginClient::KE3(base::ByteSpan ke2) {
  if (!client_ || ke2.size() != kKE2Size) {
    Close();
    return base::Fail(ErrKE2Rejected);
  }
  auto parsed = opaque::KE2::Deserialize(ke2);
  if (!parsed) {
    Close();
    return base::Fail(parsed.error());
  }
  auto result = client_->GenerateKE3(binding_.ClientIdentity, binding_.ServerIdentity, *parsed);
  Close();
  if (!result) return base::Fail(result.error());
  // The login never uses the export key.
  base::Wipe(result->export_key.span());
  LoginFinish out;
  out.KE3 = result->ke3.Serialize();
  if (out.KE3.size() != kKE3Size || result->session_key.size() != kSessionKeySize) {
    return base::Fail(ErrLoginOutputLength);
  }
  out.SessionKey = result->session_key;
  base::Wipe(result->session_key.span());
  return out;
}

// Clear has to run while the engine object still exists, before the reset. The emptied optional
// makes a repeated call do nothing, which the destructor relies on after an explicit Close.
void LoginClient::Close() {
  if (client_) {
    client_->Clear();
    client_.reset();
  }
}

}  // namespace cspopaque
