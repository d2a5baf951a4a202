/*
 * Turns a pasted copy text into a connection that keeps only the re-encoded envelope and a
 * freshness context, and reads the body back by verifying that envelope each time. The receipt
 * fixes a deadline on the continuous clock once; later body reads depend on the wall time passed
 * in and leave the context alone.
 */
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"

#include <algorithm>
#include <limits>

#include "companion-e2ee/cspwire/exact.h"

namespace cspconnectioninfo {

base::Result<VerifiedConnection> VerifyCopyAt(std::string_view copy_text, uint64_t receipt_ms,
                                              int64_t continuous_reading) {
  base::Result<DecodedCopy> copy = DecodeCopy(copy_text);
  if (!copy || continuous_reading < 0) return base::Fail(ErrConnectionIntake);
  const cspconnectioninfo::Body& body = copy->body;
  TW_RETURN_IF_ERROR(body.ValidateReceipt(receipt_ms));

  // ValidateReceipt has already refused a receipt after expiry, so the unsigned subtraction can't
  // wrap. The cap is applied before the cast and the multiplication, which keeps both in range:
  // 120000 ms left become 120000000000 ns.
  const int64_t window_ns =
      static_cast<int64_t>(std::min(body.ExpiresAtMS - receipt_ms, kMaxConnectionLifetimeMS)) *
      1000000;
  // Compares by subtraction because adding first could overflow a signed integer, which is
  // undefined behaviour.
  if (continuous_reading > std::numeric_limits<int64_t>::max() - window_ns) {
    return base::Fail(ErrConnectionIntake);
  }
  base::Result<base::Bytes> envelope = cspwire::MarshalExact(copy->envelope);
  if (!envelope || envelope->empty() || envelope->size() > kMaxConnectionEnvelopeSize) {
    return base::Fail(ErrConnectionIntake);
  }

  VerifiedConnection out;
  out.envelope_bytes_ = std::move(*envelope);
  out.fresh_ = std::shared_ptr<FreshContext>(new FreshContext(body.ConnectionInfoID, receipt_ms,
                                                              body.ExpiresAtMS, continuous_reading,
                                                              continuous_reading + window_ns));
  return out;
}

base::Result<Body> VerifiedConnection::bodyAt(uint64_t now_ms) const {
  if (envelope_bytes_.empty() || envelope_bytes_.size() > kMaxConnectionEnvelopeSize) {
    return base::Fail(ErrVerifiedConnectionToken);
  }
  Envelope envelope;
  if (!cspwire::UnmarshalExact(envelope_bytes_, envelope)) {
    return base::Fail(ErrVerifiedConnectionToken);
  }
  base::Result<cspconnectioninfo::Body> body = Verify(envelope.Body, envelope.Signature);
  // Any cause, a late clock included, becomes the one token error.
  if (!body || !body->ValidateReceipt(now_ms)) return base::Fail(ErrVerifiedConnectionToken);
  return body;
}

base::Result<Body> VerifiedConnection::Body(uint64_t now_ms) const {
  TW_ASSIGN_OR_RETURN(cspconnectioninfo::Body body, bodyAt(now_ms));
  return cloneBody(body);
}

}  // namespace cspconnectioninfo
