/*
 * Checks a Registry answer against the request it claims to answer and records the request once an
 * answer is accepted. Verify works from cheap to costly: it decodes the request, compares the
 * answer's fields and hashes with it, finds the signing key in the bundle, checks the signature,
 * and last consults the record. Only that record changes after construction, and a mutex guards
 * it.
 */
#include "companion-e2ee/cspregistrytrust/join_lookup_response_verifier.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistrytrust {

using continuous::kMaxUnixMS;

base::Result<std::unique_ptr<JoinLookupResponseVerifier>> JoinLookupResponseVerifier::New(
    const RegistryTrustBundle& bundle, uint64_t minimum_revision, continuous::WallTime now) {
  if (!bundle.ValidateAt(now, minimum_revision)) return base::Fail(ErrLookupTrustRejected);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<JoinLookupResponseVerifier>(
      new JoinLookupResponseVerifier(bundle, minimum_revision));
}

namespace {

// Reads the highest byte first: 0, 0, 0, 0, 0, 0, 1, 2 gives 258. Input over eight bytes would
// lose its leading ones, so the caller checks the width first.
uint64_t BigEndian(base::ByteSpan bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace

base::Status JoinLookupResponseVerifier::Verify(base::ByteSpan request_bytes,
                                                base::ByteSpan response_bytes,
                                                continuous::WallTime now,
                                                const cspidentity::Binding& expected_subject) {
  auto decoded = DecodeJoinBindingLookupRequest(request_bytes);
  if (!decoded || !expected_subject.Validate() || !decoded->Subject.Equal(expected_subject)) {
    return base::Fail(ErrLookupResponseRejected);
  }
  const JoinBindingLookupRequest& q = decoded->Request;
  // The bundle passed this check at construction, but time moves on, so it is checked again at the
  // time of each call. The request must also name the bundle's preferred key; another key in the
  // bundle won't do.
  if (!IsSet(now) || !bundle_.ValidateAt(now, minimum_revision_) || response_bytes.empty() ||
      response_bytes.size() > kMaxLookupEnvelopeSize || q.RegistryKeyID.size() != 32 ||
      !base::ConstantTimeEqual(q.RegistryKeyID, bundle_.PreferredKeyID)) {
    return base::Fail(ErrLookupResponseRejected);
  }
  SignedJoinBindingLookupResponse envelope;
  JoinBindingLookupResponse r;
  if (!cspwire::UnmarshalExact(response_bytes, envelope) ||
      !cspregistryv2::SizedBytes(envelope.Body, 1, kMaxLookupBodySize) ||
      envelope.Signature.size() != 64 || !cspwire::UnmarshalExact(envelope.Body, r)) {
    return base::Fail(ErrLookupResponseRejected);
  }
  // Field widths are settled here, before anything is compared or converted. The answer's window
  // must lie inside the request's: for a request from 1000 to 11000 ms, an answer from 1005 to
  // 11000 passes and one ending at 11001 fails. Testing the order of the two times first keeps the
  // unsigned subtraction from wrapping.
  bool shape =
      r.Version == kLookupVersion && r.Profile == kLookupProfile && r.Purpose == q.Purpose &&
      r.RegistryAudience == q.RegistryAudience && r.RegistryKeyID.size() == 32 &&
      r.RequestHash.size() == 32 && r.RequesterNonce.size() == 32 && r.SubjectHash.size() == 32 &&
      r.Status == 1 && r.SubjectGeneration.size() == 8 && r.IssuedAtMS <= continuous::kMaxUnixMS &&
      r.ExpiresAtMS <= continuous::kMaxUnixMS && r.ExpiresAtMS >= r.IssuedAtMS &&
      r.ExpiresAtMS - r.IssuedAtMS <= kMaxLookupLifetimeMS && r.IssuedAtMS >= q.IssuedAtMS &&
      r.ExpiresAtMS <= q.ExpiresAtMS && withinLookupClock(now, r.IssuedAtMS) &&
      r.ExpiresAtMS >= *continuous::UsableUnixMS(now);
  std::array<uint8_t, 32> request_digest = primitives::Sha256(request_bytes);
  // Ties the answer to this request through its hash, key ID, nonce and subject.
  bool bound = shape && base::ConstantTimeEqual(r.RequestHash, request_digest) &&
               base::ConstantTimeEqual(r.RegistryKeyID, q.RegistryKeyID) &&
               base::ConstantTimeEqual(r.RequesterNonce, q.Nonce) &&
               base::ConstantTimeEqual(r.SubjectHash, primitives::Sha256(q.SubjectBinding)) &&
               BigEndian(r.SubjectGeneration) == expected_subject.Generation;
  if (!bound) return base::Fail(ErrLookupResponseRejected);

  const RegistryTrustKey* signer = nullptr;
  continuous::WallTime issued{std::chrono::milliseconds(r.IssuedAtMS)};
  // A key must cover the moment the answer was issued, not the moment it is checked.
  for (const RegistryTrustKey& key : bundle_.Keys) {
    if (base::ConstantTimeEqual(key.KeyID, r.RegistryKeyID) &&
        timeWithin(issued, key.NotBeforeMS, key.NotAfterMS)) {
      signer = &key;
      break;
    }
  }
  if (signer == nullptr ||
      !cspwire::VerifyEnvelope(envelope, kLookupResponseLabel, signer->PublicKey)) {
    return base::Fail(ErrLookupResponseRejected);
  }

  // Looking up and inserting happen under one lock, so no other thread can slip in between. The
  // bundle and minimum revision are const, so the checks above need no lock.
  std::lock_guard lock(mu_);
  __int128 now_ns = TimeNS(now);
  std::erase_if(consumed_, [&](const auto& entry) { return InstantNS(entry.second) <= now_ns; });
  if (consumed_.contains(request_digest)) return base::Fail(ErrLookupResponseConsumed);
  consumed_.emplace(request_digest, r.ExpiresAtMS);
  return base::Ok();
}

}  // namespace cspregistrytrust
