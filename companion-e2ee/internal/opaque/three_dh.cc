/*
 * Performs the authenticated key exchange for both sides. Each side builds the same transcript,
 * combines three Diffie-Hellman results into one secret, and derives from the two a session key
 * and two MAC keys. The server sends its MAC and keeps the client's expected one; the client
 * verifies the server's MAC before it gives out its own. Both sides share the helpers below, so a
 * change in the order of fields or products must stay the same for client and server.
 */
#include "companion-e2ee/internal/opaque/three_dh.h"

#include <string>
#include <string_view>

#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"
#include "base/primitives/hmac.h"
#include "base/primitives/ristretto255.h"
#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

// Big-endian, two bytes: 300 becomes 0x01 0x2c. Lengths above 65535 would lose their high bits;
// CreateCleartextCredentials keeps the identities within that limit.
void AppendLength16(base::Bytes& out, size_t length) {
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
}

// Preamble: the transcript that both MACs and the session key are bound to.
base::Bytes Preamble(const Configuration& config, const CleartextCredentials& credentials,
                     const KE1& ke1, const CredentialResponse& credential_response,
                     const Nonce& server_nonce, const Element& server_public_keyshare) {
  // Made from its label rather than appended to while empty: g++ 12 warns falsely
  // (-Wstringop-overflow) about an insertion into an empty vector.
  base::Bytes preamble = base::ToBytes(base::AsBytes("OPAQUEv1-"));
  // The prefixes keep neighbouring fields apart. Without them, context "ab" with client identity
  // "c" would give the same bytes as context "a" with client identity "bc".
  AppendLength16(preamble, config.context.size());
  base::Append(preamble, config.context);
  AppendLength16(preamble, credentials.client_identity.size());
  base::Append(preamble, credentials.client_identity);
  base::Append(preamble, ke1.Serialize());
  AppendLength16(preamble, credentials.server_identity.size());
  base::Append(preamble, credentials.server_identity);
  // Only the credential response of KE2, the server nonce and the key share are covered. The
  // server MAC cannot be, as it is computed over this transcript.
  base::Append(preamble, credential_response.Serialize());
  base::Append(preamble, server_nonce);
  base::Append(preamble, server_public_keyshare);
  return preamble;
}

// Derive-Secret(secret, label, transcript_hash) = Expand-Label(secret, label, transcript_hash, Nx).
base::Result<SecretDigest> DeriveSecret(base::ByteSpan secret, std::string_view label,
                                        base::ByteSpan transcript_hash) {
  // For "SessionKey" the full label is "OPAQUE-SessionKey", 17 bytes. With a 64-byte hash the info
  // is then 00 40, 11, the label, 40 and the hash: 2 + 1 + 17 + 1 + 64 = 85 bytes.
  const std::string full_label = "OPAQUE-" + std::string(label);
  base::Bytes info;
  AppendLength16(info, kHashSize);
  // A single byte holds the length, so a full label may have at most 255 bytes; the labels passed
  // in this file are far shorter.
  info.push_back(static_cast<uint8_t>(full_label.size()));
  base::Append(info, base::AsBytes(full_label));
  // An empty transcript hash still writes its length byte, 0, with nothing after it. The MAC keys
  // are derived that way.
  info.push_back(static_cast<uint8_t>(transcript_hash.size()));
  base::Append(info, transcript_hash);
  TW_ASSIGN_OR_RETURN(base::SecureBytes out, primitives::HkdfSha512Expand(secret, info, kHashSize));
  return SecretDigest(out);
}

base::Result<DerivedKeys> DeriveKeys(base::ByteSpan ikm, const Digest& preamble_hash) {
  // Extract runs with an empty salt, so the pseudorandom key depends on the Diffie-Hellman input
  // alone. The transcript enters in the expand steps.
  const SecretDigest prk = primitives::HkdfSha512Extract({}, ikm);
  DerivedKeys keys;
  TW_ASSIGN_OR_RETURN(keys.handshake_secret, DeriveSecret(prk, "HandshakeSecret", preamble_hash));
  TW_ASSIGN_OR_RETURN(keys.session_key, DeriveSecret(prk, "SessionKey", preamble_hash));
  // Both MAC keys come from the handshake secret, which must be set by now. They depend on the
  // transcript through it, so no hash is passed again.
  TW_ASSIGN_OR_RETURN(keys.server_mac_key, DeriveSecret(keys.handshake_secret, "ServerMAC", {}));
  TW_ASSIGN_OR_RETURN(keys.client_mac_key, DeriveSecret(keys.handshake_secret, "ClientMAC", {}));
  return keys;
}

// ikm = DiffieHellman(a1, B1) ‖ DiffieHellman(a2, B2) ‖ DiffieHellman(a3, B3).
base::Result<base::SecureBytes> TripleDiffieHellman(
    std::initializer_list<std::pair<const Scalar*, const Element*>> pairs) {
  base::SecureBytes ikm;
  for (const auto& [scalar, element] : pairs) {
    auto shared = primitives::RistrettoScalarMult(*scalar, *element);
    // One failed product ends the whole exchange; a shorter ikm is never returned.
    if (!shared) return base::Fail(ErrKeyExchange);
    base::Append(ikm, *shared);
    // Append has copied the bytes into the secure buffer, so the plain copy is erased at once.
    base::Wipe(shared->data(), shared->size());
  }
  return ikm;
}

// Each side computes both MACs: one to send and one to compare with what the peer sends.
struct Macs {
  SecretDigest server_mac;
  SecretDigest client_mac;
};

// server_mac = MAC(Km2, Hash(preamble)); client_mac = MAC(Km3, Hash(preamble ‖ server_mac)).
Macs ComputeMacs(const DerivedKeys& keys, base::ByteSpan preamble) {
  primitives::Sha512Hasher hasher;
  hasher.Update(preamble);
  // The hasher is copied before Final ends it, so the transcript is hashed once and the copy can
  // go on with the server MAC.
  primitives::Sha512Hasher with_server_mac = hasher;
  Macs macs;
  macs.server_mac = primitives::HmacSha512(keys.server_mac_key, hasher.Final());
  with_server_mac.Update(macs.server_mac);
  // Because the server MAC is part of this hash, the client's MAC also confirms which server MAC
  // it received.
  macs.client_mac = primitives::HmacSha512(keys.client_mac_key, with_server_mac.Final());
  return macs;
}

}  // namespace

base::Result<CleartextCredentials> CreateCleartextCredentials(const Element& server_public_key,
                                                              const Element& client_public_key,
                                                              base::ByteSpan server_identity,
                                                              base::ByteSpan client_identity) {
  // The limit matches the two-byte length prefixes in the transcript.
  if (server_identity.size() > kMaxInputSize || client_identity.size() > kMaxInputSize) {
    return base::Fail(ErrInput);
  }
  CleartextCredentials credentials;
  credentials.server_public_key = server_public_key;
  // The default is filled in here, before the transcript is built. Giving no identity and giving
  // the party's public key as identity therefore lead to the same keys and MACs.
  credentials.server_identity =
      server_identity.empty() ? base::ToBytes(server_public_key) : base::ToBytes(server_identity);
  credentials.client_identity =
      client_identity.empty() ? base::ToBytes(client_public_key) : base::ToBytes(client_identity);
  return credentials;
}

base::Result<KeyPair> DeriveDiffieHellmanKeyPair(base::ByteSpan seed) {
  // The info string separates these key pairs from the OPRF keys, which ServerSetup derives with a
  // different one, so an equal seed would not give an equal key.
  return DeriveKeyPair(seed, base::AsBytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
}

base::Result<ServerAkeResult> AuthServerRespond(const Configuration& config,
                                                const CleartextCredentials& credentials,
                                                const Scalar& server_private_key,
                                                const Element& client_public_key, const KE1& ke1,
                                                const CredentialResponse& credential_response,
                                                base::RandomSource& random) {
  ServerAkeResult result;
  // The nonce is drawn before the key share seed; a replayed random source yields the same KE2
  // only in this order.
  TW_RETURN_IF_ERROR(random.Fill(result.auth_response.server_nonce));
  base::SecretArray<kSeedSize> keyshare_seed;
  TW_RETURN_IF_ERROR(random.Fill(keyshare_seed.span()));
  TW_ASSIGN_OR_RETURN(KeyPair keyshare, DeriveDiffieHellmanKeyPair(keyshare_seed));
  result.auth_response.server_public_keyshare = keyshare.public_key;

  const base::Bytes preamble = Preamble(config, credentials, ke1, credential_response,
                                        result.auth_response.server_nonce, keyshare.public_key);
  // The products are, in order, key share with key share, the server's long-term key with the
  // client's key share, and the server's key share with the client's long-term key.
  // AuthClientFinalize lists the same three from its own side. If the key share secrets are 3 and
  // 5, both sides get 15 times the base point for the first.
  TW_ASSIGN_OR_RETURN(
      base::SecureBytes ikm,
      TripleDiffieHellman({{&keyshare.private_key, &ke1.auth_request.client_public_keyshare},
                           {&server_private_key, &ke1.auth_request.client_public_keyshare},
                           {&keyshare.private_key, &client_public_key}}));
  TW_ASSIGN_OR_RETURN(result.keys, DeriveKeys(ikm, primitives::Sha512(preamble)));
  Macs macs = ComputeMacs(result.keys, preamble);
  std::copy(macs.server_mac.data(), macs.server_mac.data() + kHashSize,
            result.auth_response.server_mac.begin());
  // Held back for Server::Finish and not placed in the message.
  result.expected_client_mac = macs.client_mac;
  return result;
}

base::Result<ClientAkeResult> AuthClientFinalize(const Configuration& config,
                                                 const CleartextCredentials& credentials,
                                                 const Scalar& client_private_key,
                                                 const Scalar& client_secret, const KE1& ke1,
                                                 const KE2& ke2) {
  const AuthResponse& auth = ke2.auth_response;
  // client_secret must be the scalar behind the key share sent in ke1; any other gives a different
  // ikm, and the MAC check below fails.
  TW_ASSIGN_OR_RETURN(base::SecureBytes ikm,
                      TripleDiffieHellman({{&client_secret, &auth.server_public_keyshare},
                                           {&client_secret, &credentials.server_public_key},
                                           {&client_private_key, &auth.server_public_keyshare}}));
  const base::Bytes preamble = Preamble(config, credentials, ke1, ke2.credential_response,
                                        auth.server_nonce, auth.server_public_keyshare);
  TW_ASSIGN_OR_RETURN(DerivedKeys keys, DeriveKeys(ikm, primitives::Sha512(preamble)));
  Macs macs = ComputeMacs(keys, preamble);
  // This comes before the result is filled: on a mismatch neither the client MAC nor the session
  // key leaves the function. A wrong identity or context on one side also ends up here, since it
  // changes the transcript.
  if (!base::ConstantTimeEqual(auth.server_mac, macs.server_mac)) {
    return base::Fail(ErrServerAuthentication);
  }
  ClientAkeResult result;
  std::copy(macs.client_mac.data(), macs.client_mac.data() + kHashSize,
            result.ke3.client_mac.begin());
  result.session_key = keys.session_key;
  return result;
}

}  // namespace opaque
