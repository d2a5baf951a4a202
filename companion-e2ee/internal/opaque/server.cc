/*
 * Runs the server's side of a single login. GenerateKE2 masks the server key and the envelope into
 * a credential response, hands that to the key exchange so that the transcript covers it, and
 * keeps the expected client MAC and the session key in state_. Finish consumes that state and
 * releases the session key if the client's MAC matches. The started_ flag outlives the state:
 * Clear does not reset it, so a used object cannot answer a second KE1.
 */
#include "companion-e2ee/internal/opaque/server.h"

#include "companion-e2ee/internal/opaque/envelope.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/three_dh.h"

namespace opaque {
namespace {

// CreateCredentialResponse; draws the masking nonce.
base::Result<CredentialResponse> CreateCredentialResponse(const ServerSetup& setup,
                                                          const RegistrationRecord& record,
                                                          base::ByteSpan credential_identifier,
                                                          const CredentialRequest& request,
                                                          base::RandomSource& random) {
  TW_ASSIGN_OR_RETURN(Scalar oprf_key, setup.OprfKey(credential_identifier));
  CredentialResponse response;
  TW_ASSIGN_OR_RETURN(response.evaluated_message, BlindEvaluate(oprf_key, request.blinded_message));
  TW_RETURN_IF_ERROR(random.Fill(response.masking_nonce));
  TW_ASSIGN_OR_RETURN(base::SecureBytes pad,
                      CredentialResponsePad(record.masking_key, response.masking_nonce));
  // The masked form carries no field markers, so the order of public key, nonce and tag is part of
  // the message format.
  const base::Bytes plain = [&] {
    base::Bytes out(setup.public_key().begin(), setup.public_key().end());
    base::Append(out, record.envelope.nonce);
    base::Append(out, record.envelope.auth_tag);
    return out;
  }();
  // XOR undoes itself under the same pad: 0x3c with pad byte 0x5a becomes 0x66, and 0x66 ^ 0x5a is
  // 0x3c again. The pad and masked_response must be at least as long as plain.
  for (size_t i = 0; i < plain.size(); ++i) response.masked_response[i] = pad[i] ^ plain[i];
  return response;
}

}  // namespace

base::Result<Server> Server::Create(Configuration config) {
  TW_RETURN_IF_ERROR(config.Validate());
  return Server(std::move(config));
}

base::Result<KE2> Server::GenerateKE2(const ServerSetup& setup, base::ByteSpan server_identity,
                                      const RegistrationRecord& record,
                                      base::ByteSpan credential_identifier, const KE1& ke1,
                                      base::ByteSpan client_identity, base::RandomSource& random) {
  if (started_) return base::Fail(ErrState);
  // Set before any step that can fail, so a failed attempt uses up the object too and a retry
  // needs a new Server.
  started_ = true;
  KE2 ke2;
  TW_ASSIGN_OR_RETURN(ke2.credential_response,
                      CreateCredentialResponse(setup, record, credential_identifier,
                                               ke1.credential_request, random));
  TW_ASSIGN_OR_RETURN(CleartextCredentials credentials,
                      CreateCleartextCredentials(setup.public_key(), record.client_public_key,
                                                 server_identity, client_identity));
  TW_ASSIGN_OR_RETURN(
      ServerAkeResult ake,
      AuthServerRespond(config_, credentials, setup.private_key(), record.client_public_key, ke1,
                        ke2.credential_response, random));
  ke2.auth_response = ake.auth_response;
  // Stored last: an error above leaves state_ empty, and Finish then answers ErrState.
  state_.emplace(State{ake.expected_client_mac, ake.keys.session_key});
  return ke2;
}

base::Result<SessionKey> Server::Finish(const KE3& ke3) {
  if (!state_) return base::Fail(ErrState);
  // The state is taken out and cleared before the comparison, so a wrong MAC cannot be followed by
  // a second try.
  const State state = std::move(*state_);
  Clear();
  if (!base::ConstantTimeEqual(ke3.client_mac, state.expected_client_mac)) {
    return base::Fail(ErrClientAuthentication);
  }
  return state.session_key;
}

void Server::Clear() { state_.reset(); }

}  // namespace opaque
