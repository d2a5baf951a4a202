/*
 * Turns an encoded lookup request into a signed answer for the agent. The entry point checks the
 * authority's window and the request, asks the caller's callback for a decision, and hands both to
 * the marshalling step, which fills in the body, has it signed and wraps it. No state is kept
 * between calls. The hashes, nonce and times written here are the ones the agent's verifier
 * compares, so the two must change together.
 */
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_response_verifier.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistrytrust {

base::Result<base::Bytes> SignJoinBindingLookupDecisionWithAuthority(
    base::ByteSpan request_bytes, const RegistrySigningAuthority* authority,
    continuous::WallTime now, const JoinLookupDecide& decide) {
  // An empty std::function would throw when called, so it is turned away here along with the null
  // authority.
  if (authority == nullptr || !decide || !IsSet(now)) {
    return base::Fail(ErrJoinDecisionUnavailable);
  }
  // The metadata's copy of the public key wipes itself when this returns.
  auto metadata = authority->Metadata();
  // The window is half open: an instant equal to NotBefore passes and one equal to NotAfter fails.
  if (!metadata || now < metadata->NotBefore || now >= metadata->NotAfter) {
    return base::Fail(ErrJoinDecisionUnavailable);
  }
  // The decoder checks the purpose, realms, kinds, lifetime and the requester's signature.
  auto decoded = DecodeJoinBindingLookupRequest(request_bytes);
  if (!decoded) return base::Fail(ErrJoinDecisionUnavailable);
  const JoinBindingLookupRequest& r = decoded->Request;
  if (r.RegistryAudience != metadata->Audience ||
      !base::ConstantTimeEqual(r.RegistryKeyID, metadata->KeyID) ||
      !withinLookupClock(now, r.IssuedAtMS) || r.ExpiresAtMS < *continuous::UsableUnixMS(now)) {
    return base::Fail(ErrJoinDecisionUnavailable);
  }
  // Covers the whole signed request as received, signature included. The verifier hashes its own
  // copy of the same bytes, so a re-encoded request must not be hashed in its place.
  std::array<uint8_t, 32> digest = primitives::Sha256(request_bytes);
  // Runs after the request has passed its checks, so the callback sees decoded bindings. A true
  // result can still end in an error if the steps below fail.
  bool decision = decide(r.Purpose, decoded->Requester, decoded->Subject);
  return marshalJoinLookupResponse(
      decision, now,
      [authority](base::ByteSpan body) { return authority->signJoinLookupResponse(body); },
      *metadata, r, digest);
}

base::Result<base::Bytes> marshalJoinLookupResponse(bool decision, continuous::WallTime now,
                                                    const JoinLookupSigner& sign,
                                                    const AuthorityMetadata& metadata,
                                                    const JoinBindingLookupRequest& request,
                                                    const std::array<uint8_t, 32>& digest) {
  // The answer never outlives the question.
  uint64_t now_plus_life = *continuous::UsableUnixMS(now + kMaxLookupLifetime);
  // Compares in nanoseconds, finer than the caller's millisecond check: a request ending at 1000
  // ms is refused at 1000.4 ms.
  if (InstantNS(request.ExpiresAtMS) < TimeNS(now)) return base::Fail(ErrJoinBindingUnavailable);
  uint64_t expires_ms = std::min(now_plus_life, request.ExpiresAtMS);

  JoinBindingLookupResponse response;
  // A negative answer keeps this zero value, so the field is eight bytes wide either way.
  response.SubjectGeneration = base::Bytes(8, 0);
  if (decision) {
    cspidentity::Binding subject;
    // Generation 0 is refused because its bytes would equal the filler of a negative answer.
    if (!cspwire::UnmarshalExact(request.SubjectBinding, subject) || subject.Generation == 0) {
      return base::Fail(ErrJoinBindingUnavailable);
    }
    response.Status = 1;
    // Big-endian, highest byte first: generation 258 becomes 0, 0, 0, 0, 0, 0, 1, 2.
    base::Bytes generation(8);
    for (int i = 0; i < 8; ++i)
      generation[i] = static_cast<uint8_t>(subject.Generation >> (56 - 8 * i));
    response.SubjectGeneration = generation;
  }
  response.Version = kLookupVersion;
  response.Profile = std::string(kLookupProfile);
  response.Purpose = request.Purpose;
  response.RegistryAudience = metadata.Audience;
  response.RegistryKeyID = metadata.KeyID;
  response.RequestHash = digest;
  response.RequesterNonce = request.Nonce;
  response.SubjectHash = primitives::Sha256(request.SubjectBinding);
  response.IssuedAtMS = *continuous::UsableUnixMS(now);
  response.ExpiresAtMS = expires_ms;

  auto body = cspwire::MarshalExact(response);
  if (!body || body->empty() || body->size() > kMaxLookupBodySize || !sign) {
    return base::Fail(ErrLookupResponseRejected);
  }
  auto signature = sign(*body);
  // An Ed25519 signature is 64 bytes; one of another length is wiped before the call fails.
  if (!signature || signature->size() != 64) {
    if (signature) base::Wipe(*signature);
    return base::Fail(ErrLookupResponseRejected);
  }
  SignedJoinBindingLookupResponse envelope{*body, *signature};
  auto encoded = cspwire::MarshalExact(envelope);
  // The verifier applies the same size limit, so an answer it would refuse as too large is never
  // returned.
  if (!encoded || encoded->size() > kMaxLookupEnvelopeSize) {
    return base::Fail(ErrLookupResponseRejected);
  }
  return encoded;
}

}  // namespace cspregistrytrust
