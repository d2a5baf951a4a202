/*
 * Drives the Companion's half of an enrolment over a join that is already confirmed. JoinContextOf
 * copies out what the enrolment needs from the join, and ServeEnrollment then alternates between
 * sending and receiving. The join seals and opens the payloads while the CompanionEnrollment makes
 * and checks them. The first error ends the run and is returned.
 */
#include "testing/companion/login/serve_enrollment.h"

#include <algorithm>

#include "companion-e2ee/cspwire/frame.h"

namespace companionlogin {
namespace {

// Longer input is cut and shorter input is padded with zeros: 40 bytes into a 32-byte array keep
// the first 32, and 20 bytes are followed by 12 zeros.
template <size_t N>
std::array<uint8_t, N> Array(base::ByteSpan bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

}  // namespace

JoinContext JoinContextOf(const companion::CompanionJoin& join) {
  JoinContext c;
  c.TranscriptHash = join.TranscriptHash();
  c.OfferID = Array<32>(join.Offer().OfferID);
  c.EffectiveGrantDigest = Array<32>(join.Offer().EffectiveGrantDigest);
  c.Realm = join.Intent().Realm;
  c.AgentPublicID = join.Intent().AgentPublicID;
  c.AgentDisplayName = join.Intent().AgentDisplayName;
  c.AgentPublicKey = Array<32>(join.Intent().AgentPublicKey);
  c.AgentFingerprint = Array<32>(join.Intent().AgentFingerprint);
  c.AgentConfirmationKey = base::SecretArray<32>(join.AgentConfirmationKey());
  return c;
}

base::Status ServeEnrollment(companion::CompanionJoin& join, CompanionEnrollment& enrollment,
                             base::Reader& reader, base::Writer& writer,
                             const ServeEnrollmentOptions& options) {
  auto stop = [&](EnrollmentSending what) { return options.stop_before && options.stop_before(what); };
  auto send = [&](base::ByteSpan plaintext) -> base::Status {
    TW_ASSIGN_OR_RETURN(base::Bytes sealed, join.Seal(plaintext));
    return cspwire::WriteFrame(&writer, 0x20, sealed);
  };
  auto receive = [&](EnrollmentArrival what) -> base::Result<base::SecureBytes> {
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x20));
    // Runs before Open, so the callback also fires for a frame that then fails to open.
    if (options.on_arrival) options.on_arrival(what);
    return join.Open(frame.Payload);
  };

  if (stop(EnrollmentSending::kConsent)) return base::Ok();
  TW_ASSIGN_OR_RETURN(base::Bytes consent, enrollment.Consent());
  TW_RETURN_IF_ERROR(send(consent));

  TW_ASSIGN_OR_RETURN(base::SecureBytes request, receive(EnrollmentArrival::kRequest));
  TW_ASSIGN_OR_RETURN(base::Bytes response, enrollment.AcceptRequest(request));
  // The request has been accepted by now, so stopping here loses the response but keeps the
  // enrolment's progress. The same holds for the receipt after AcceptUpload.
  if (stop(EnrollmentSending::kResponse)) return base::Ok();
  TW_RETURN_IF_ERROR(send(response));

  TW_ASSIGN_OR_RETURN(base::SecureBytes upload, receive(EnrollmentArrival::kUpload));
  TW_ASSIGN_OR_RETURN(base::Bytes receipt, enrollment.AcceptUpload(upload));
  if (stop(EnrollmentSending::kReceipt)) return base::Ok();
  TW_RETURN_IF_ERROR(send(receipt));

  TW_ASSIGN_OR_RETURN(base::SecureBytes ack, receive(EnrollmentArrival::kAck));
  return enrollment.AcceptAck(ack);
}

}  // namespace companionlogin
