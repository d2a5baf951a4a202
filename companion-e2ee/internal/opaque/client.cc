#include "companion-e2ee/internal/opaque/client.h"

#include <algorithm>

#include "companion-e2ee/internal/opaque/envelope.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/three_dh.h"

namespace opaque {
namespace {

// RecoverCredentials: unmasks the server public key and the envelope, then opens the envelope.
base::Result<RecoverResult> RecoverCredentials(const Configuration& config, base::ByteSpan password,
                                               const Scalar& blind,
                                               const CredentialResponse& response,
                                               base::ByteSpan server_identity,
                                               base::ByteSpan client_identity) {
  TW_ASSIGN_OR_RETURN(SecretDigest oprf_output,
                      Finalize(password, blind, response.evaluated_message));
  TW_ASSIGN_OR_RETURN(SecretDigest randomized_password, RandomizedPassword(config, oprf_output));
  TW_ASSIGN_OR_RETURN(SecretDigest masking_key, MaskingKey(randomized_password));
  TW_ASSIGN_OR_RETURN(base::SecureBytes unmasked,
                      CredentialResponsePad(masking_key, response.masking_nonce));
  for (size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= response.masked_response[i];

  const base::ByteSpan plain(unmasked);
  // Under a wrong password the unmasked key is noise; that is an authentication failure like a
  // tag that does not verify, not a malformed message.
  auto server_public_key = DeserializeElement(plain.first(kElementSize));
  if (!server_public_key) return base::Fail(ErrEnvelopeRecovery);
  Envelope envelope;
  std::copy_n(plain.begin() + kElementSize, kNonceSize, envelope.nonce.begin());
  std::copy_n(plain.begin() + kElementSize + kNonceSize, kHashSize, envelope.auth_tag.begin());
  return Recover(randomized_password, *server_public_key, envelope, server_identity,
                 client_identity);
}

}  // namespace

base::Result<Client> Client::Create(Configuration config) {
  TW_RETURN_IF_ERROR(config.Validate());
  return Client(std::move(config));
}

base::Result<KE1> Client::GenerateKE1(base::ByteSpan password, base::RandomSource& random) {
  if (started_) return base::Fail(ErrState);
  started_ = true;
  if (password.size() > kMaxInputSize) return base::Fail(ErrInput);
  State state;
  state.password.assign(password.begin(), password.end());
  TW_ASSIGN_OR_RETURN(state.blind, RandomScalar(random));
  TW_ASSIGN_OR_RETURN(state.ke1.credential_request.blinded_message, Blind(password, state.blind));
  TW_RETURN_IF_ERROR(random.Fill(state.ke1.auth_request.client_nonce));
  base::SecretArray<kSeedSize> keyshare_seed;
  TW_RETURN_IF_ERROR(random.Fill(keyshare_seed.span()));
  TW_ASSIGN_OR_RETURN(KeyPair keyshare, DeriveDiffieHellmanKeyPair(keyshare_seed));
  state.client_secret = keyshare.private_key;
  state.ke1.auth_request.client_public_keyshare = keyshare.public_key;
  KE1 ke1 = state.ke1;
  state_.emplace(std::move(state));
  return ke1;
}

base::Result<LoginResult> Client::GenerateKE3(base::ByteSpan client_identity,
                                              base::ByteSpan server_identity, const KE2& ke2) {
  if (!state_) return base::Fail(ErrState);
  // One attempt per login: the state goes away before anything can fail.
  const State state = std::move(*state_);
  Clear();
  TW_ASSIGN_OR_RETURN(
      RecoverResult recovered,
      RecoverCredentials(config_, state.password, state.blind, ke2.credential_response,
                         server_identity, client_identity));
  TW_ASSIGN_OR_RETURN(ClientAkeResult ake, AuthClientFinalize(config_, recovered.credentials,
                                                              recovered.client_private_key,
                                                              state.client_secret, state.ke1, ke2));
  return LoginResult{ake.ke3, ake.session_key, recovered.export_key};
}

void Client::Clear() { state_.reset(); }

}  // namespace opaque
