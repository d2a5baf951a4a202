#include "companion-e2ee/internal/opaque/envelope.h"

#include <string_view>

#include "base/primitives/hkdf.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

base::Result<base::SecureBytes> ExpandWithNonce(base::ByteSpan key, const Nonce& nonce,
                                                std::string_view label, size_t length) {
  base::Bytes info(nonce.begin(), nonce.end());
  base::Append(info, base::AsBytes(label));
  return primitives::HkdfSha512Expand(key, info, length);
}

// MAC(auth_key, nonce ‖ server_public_key ‖ len ‖ server_identity ‖ len ‖ client_identity).
SecretDigest AuthTag(const SecretDigest& auth_key, const Nonce& nonce,
                     const CleartextCredentials& credentials) {
  base::Bytes input(nonce.begin(), nonce.end());
  base::Append(input, credentials.server_public_key);
  for (const base::Bytes* identity : {&credentials.server_identity, &credentials.client_identity}) {
    input.push_back(static_cast<uint8_t>(identity->size() >> 8));
    input.push_back(static_cast<uint8_t>(identity->size()));
    base::Append(input, *identity);
  }
  return primitives::HmacSha512(auth_key, input);
}

}  // namespace

base::Result<SecretDigest> RandomizedPassword(const Configuration& config,
                                              const SecretDigest& oprf_output) {
  TW_ASSIGN_OR_RETURN(SecretDigest stretched, config.Stretch(oprf_output));
  base::SecureBytes ikm;
  base::Append(ikm, oprf_output);
  base::Append(ikm, stretched);
  return primitives::HkdfSha512Extract({}, ikm);
}

base::Result<SecretDigest> MaskingKey(const SecretDigest& randomized_password) {
  TW_ASSIGN_OR_RETURN(
      base::SecureBytes key,
      primitives::HkdfSha512Expand(randomized_password, base::AsBytes("MaskingKey"), kHashSize));
  return SecretDigest(key);
}

base::Result<EnvelopeKeys> DeriveEnvelopeKeys(const SecretDigest& randomized_password,
                                              const Nonce& envelope_nonce) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes auth_key,
                      ExpandWithNonce(randomized_password, envelope_nonce, "AuthKey", kHashSize));
  TW_ASSIGN_OR_RETURN(base::SecureBytes export_key,
                      ExpandWithNonce(randomized_password, envelope_nonce, "ExportKey", kHashSize));
  TW_ASSIGN_OR_RETURN(base::SecureBytes seed, ExpandWithNonce(randomized_password, envelope_nonce,
                                                              "PrivateKey", kSeedSize));
  return EnvelopeKeys{SecretDigest(auth_key), SecretDigest(export_key),
                      base::SecretArray<kSeedSize>(seed)};
}

base::Result<StoreResult> Store(const SecretDigest& randomized_password,
                                const Element& server_public_key, base::ByteSpan server_identity,
                                base::ByteSpan client_identity, const Nonce& envelope_nonce) {
  StoreResult result;
  TW_ASSIGN_OR_RETURN(result.masking_key, MaskingKey(randomized_password));
  TW_ASSIGN_OR_RETURN(EnvelopeKeys keys, DeriveEnvelopeKeys(randomized_password, envelope_nonce));
  TW_ASSIGN_OR_RETURN(KeyPair client_keys, DeriveDiffieHellmanKeyPair(keys.private_key_seed));
  TW_ASSIGN_OR_RETURN(CleartextCredentials credentials,
                      CreateCleartextCredentials(server_public_key, client_keys.public_key,
                                                 server_identity, client_identity));
  const SecretDigest tag = AuthTag(keys.auth_key, envelope_nonce, credentials);
  result.envelope.nonce = envelope_nonce;
  std::copy(tag.data(), tag.data() + kHashSize, result.envelope.auth_tag.begin());
  result.client_public_key = client_keys.public_key;
  result.export_key = keys.export_key;
  return result;
}

base::Result<RecoverResult> Recover(const SecretDigest& randomized_password,
                                    const Element& server_public_key, const Envelope& envelope,
                                    base::ByteSpan server_identity,
                                    base::ByteSpan client_identity) {
  TW_ASSIGN_OR_RETURN(EnvelopeKeys keys, DeriveEnvelopeKeys(randomized_password, envelope.nonce));
  TW_ASSIGN_OR_RETURN(KeyPair client_keys, DeriveDiffieHellmanKeyPair(keys.private_key_seed));
  RecoverResult result;
  TW_ASSIGN_OR_RETURN(result.credentials,
                      CreateCleartextCredentials(server_public_key, client_keys.public_key,
                                                 server_identity, client_identity));
  const SecretDigest expected_tag = AuthTag(keys.auth_key, envelope.nonce, result.credentials);
  if (!base::ConstantTimeEqual(envelope.auth_tag, expected_tag)) {
    return base::Fail(ErrEnvelopeRecovery);
  }
  result.client_private_key = client_keys.private_key;
  result.export_key = keys.export_key;
  return result;
}

base::Result<base::SecureBytes> CredentialResponsePad(const SecretDigest& masking_key,
                                                      const Nonce& masking_nonce) {
  return ExpandWithNonce(masking_key, masking_nonce, "CredentialResponsePad",
                         CredentialResponse::kMaskedSize);
}

}  // namespace opaque
