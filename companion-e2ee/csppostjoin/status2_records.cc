/*
 * Decodes, checks and encodes the records around the status 2 retry: the reconciliation core, the
 * waiting observation and the route release. Decoding parses within a size bound and then applies
 * the record's validator, while the encoders apply the same validator before they write. Each
 * record has one refusal error, whichever step fails. The release envelope is only taken apart
 * here: its signature is not verified and its body is left as bytes for
 * decodeStatus2RouteReleaseBody.
 */
#include "companion-e2ee/csppostjoin/status2_records.h"

#include <utility>

#include "companion-e2ee/csppostjoin/route_capability.h"

namespace csppostjoin {

namespace {

// The limit is inclusive, and zero is a valid time.
bool ValidTime(uint64_t ms) { return ms <= kMaxCount; }

// A record leaves this function only after both steps pass. Parsing must come first, since the
// validator reads the fields it fills in.
template <typename T>
base::Result<T> DecodeValid(base::ByteSpan bytes, size_t bound, const base::Error& refusal,
                            base::Status (*validate)(const T&)) {
  T record;
  if (!unmarshalBounded(bytes, bound, record, refusal) || !validate(record)) {
    return base::Fail(refusal);
  }
  return record;
}

}  // namespace

// Tells whether a release and a capability body agree on the route authority, parent, enrolment,
// attachment and both bindings. The release's RetryCapabilitySHA256 is not compared, because a
// body does not carry its own envelope's digest.
bool releaseNamesCapability(const Status2RouteReleaseBody& r, const RouteCapabilityBody& c) {
  const std::pair<base::ByteSpan, base::ByteSpan> fields[] = {
      {r.RetryRouteAuthorityID, c.RouteAuthorityID},
      {r.ParentConnectionInfoID, c.ParentConnectionInfoID},
      {r.EnrollmentID, c.EnrollmentID},
      {r.AttachmentID, c.AttachmentID},
      {r.AgentBindingSHA256, c.AgentBindingSHA256},
      {r.CompanionBindingSHA256, c.CompanionBindingSHA256}};
  // Every field is compared whatever the others gave, so the time taken tells nothing of which
  // one differs.
  bool all = true;
  // The call to Same stands left of the operator on purpose: with the operands swapped, the first
  // mismatch would skip the remaining comparisons.
  for (const auto& [a, b] : fields) all = Same(a, b) && all;
  return all;
}

base::Status validateStatus2Core(const Status2ReconciliationCore& c) {
  if (c.Domain != kStatus2CoreDomain || c.Version != 1 || !HasSize(c.PrimaryLoginIntentID, 32) ||
      !HasSize(c.PrimaryLoginOfferID, 32) || !HasSize(c.PrimaryTranscriptSHA512, 64) ||
      !HasSize(c.AgentFinishedSHA256, 32) || c.Status != 2) {
    return base::Fail(ErrStatus2Core);
  }
  return base::Ok();
}

// Either route role is accepted. Waiting must begin strictly before the route expires: with an
// expiry of 5000, a start of 4999 passes and 5000 fails.
base::Status validateWaitingObservation(const WaitingObservation& o) {
  if (o.Domain != kWaitingObservationDomain || o.Version != 1 || !NonZero(o.RouteAuthorityID, 32) ||
      !NonZero(o.RouteHandle, 32) || !ValidRouteRole(o.Role) || !HasSize(o.CapabilitySHA256, 32) ||
      !HasSize(o.CompanionBindingSHA256, 32) || !ValidCount(o.EffectGeneration) ||
      !ValidTime(o.WaitingAtMS) || !ValidTime(o.RouteExpiresAtMS) ||
      o.WaitingAtMS >= o.RouteExpiresAtMS) {
    return base::Fail(ErrWaitingObservation);
  }
  return base::Ok();
}

// The order of the time checks matters. Equal times give a difference of 0, which the lifetime
// limit alone would let through, and an expiry before the issue would wrap the unsigned
// subtraction. A lifetime of exactly kMaxReleaseLifetimeMS passes.
base::Status validateStatus2ReleaseBody(const Status2RouteReleaseBody& b) {
  if (b.Domain != kReleaseDomain || b.Version != 1 || !HasSize(b.RetryCapabilitySHA256, 32) ||
      !NonZero(b.RetryRouteAuthorityID, 32) || !HasSize(b.ParentConnectionInfoID, 32) ||
      !HasSize(b.EnrollmentID, 32) || !HasSize(b.AttachmentID, 32) ||
      !HasSize(b.AgentBindingSHA256, 32) || !HasSize(b.CompanionBindingSHA256, 32) ||
      !HasSize(b.ReconciliationCoreSHA256, 32) || !HasSize(b.WaitingObservationSHA256, 32) ||
      !ValidTime(b.IssuedAtMS) || !ValidTime(b.ExpiresAtMS) || b.IssuedAtMS >= b.ExpiresAtMS ||
      b.ExpiresAtMS - b.IssuedAtMS > kMaxReleaseLifetimeMS) {
    return base::Fail(ErrReleaseBody);
  }
  return base::Ok();
}

base::Result<Status2ReconciliationCore> DecodeStatus2ReconciliationCore(base::ByteSpan bytes) {
  return DecodeValid<Status2ReconciliationCore>(bytes, kStatus2CoreBound, ErrStatus2Core,
                                                validateStatus2Core);
}

base::Result<base::Bytes> EncodeWaitingObservation(const WaitingObservation& observation) {
  if (!validateWaitingObservation(observation)) return base::Fail(ErrWaitingObservation);
  return marshalBounded(observation, kWaitingObservationBound, ErrWaitingObservation);
}

base::Result<WaitingObservation> DecodeWaitingObservation(base::ByteSpan bytes) {
  return DecodeValid<WaitingObservation>(bytes, kWaitingObservationBound, ErrWaitingObservation,
                                         validateWaitingObservation);
}

base::Result<base::Bytes> encodeStatus2RouteReleaseBody(const Status2RouteReleaseBody& body) {
  if (!validateStatus2ReleaseBody(body)) return base::Fail(ErrReleaseBody);
  return marshalBounded(body, kReleaseBodyBound, ErrReleaseBody);
}

base::Result<Status2RouteReleaseBody> decodeStatus2RouteReleaseBody(base::ByteSpan bytes) {
  return DecodeValid<Status2RouteReleaseBody>(bytes, kReleaseBodyBound, ErrReleaseBody,
                                              validateStatus2ReleaseBody);
}

// The body limit is the one its own decoder uses, so a body accepted here is not refused there for
// its size. An empty body or a signature that is not 64 bytes long is refused.
base::Result<status2ReleaseEnvelope> decodeStatus2ReleaseEnvelope(base::ByteSpan bytes) {
  status2ReleaseEnvelope envelope;
  if (!unmarshalBounded(bytes, kReleaseBound, envelope, ErrRelease) || envelope.Body.empty() ||
      envelope.Body.size() > kReleaseBodyBound || !HasSize(envelope.Signature, 64)) {
    return base::Fail(ErrRelease);
  }
  return envelope;
}

}  // namespace csppostjoin
