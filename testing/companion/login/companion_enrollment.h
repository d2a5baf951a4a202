#ifndef TESTING_COMPANION_LOGIN_COMPANION_ENROLLMENT_H_
#define TESTING_COMPANION_LOGIN_COMPANION_ENROLLMENT_H_

#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/records.h"

namespace companionlogin {

inline const base::Error& ErrEnrollmentOutOfOrder =
    base::Sentinel("test companion: enrolment step out of order");
inline const base::Error& ErrRequestRejected =
    base::Sentinel("test companion: registration request rejected");
inline const base::Error& ErrUploadRejected =
    base::Sentinel("test companion: registration upload rejected");
inline const base::Error& ErrAckRejected =
    base::Sentinel("test companion: authorized ack rejected");

// Where a test may change an enrolment message on its way out, after it was built by the rules.
enum class EnrollmentOutgoing { kConsent, kResponse, kReceipt };

struct EnrollmentOptions {
  // The Companion's wall time, the receipt's authorisation time.
  uint64_t now_ms = 0;
  // Post-Join when not empty: the consent and the response carry it.
  base::Bytes route_set;
  uint64_t credential_generation = 1;
  // Changes consent fields before the consent is encoded.
  std::function<void(Consent&)> edit_consent;
  // Changes receipt fields before the receipt is signed, so that it still verifies.
  std::function<void(ReceiptBody&)> edit_receipt;
  std::function<void(EnrollmentOutgoing, base::Bytes&)> tamper;
};

// One enrolment on the Companion's side, step by step in the order of the messages. The
// credential is kept as soon as the receipt is issued, so that a login can recover an enrolment
// whose acknowledgement never arrived. Any failure ends the run.
class CompanionEnrollment {
 public:
  CompanionEnrollment(LoginCompanion& companion, JoinContext join, EnrollmentOptions options);
  CompanionEnrollment(const CompanionEnrollment&) = delete;
  CompanionEnrollment& operator=(const CompanionEnrollment&) = delete;

  base::Result<base::Bytes> Consent();
  base::Result<base::Bytes> AcceptRequest(base::ByteSpan request);
  base::Result<base::Bytes> AcceptUpload(base::ByteSpan upload);
  base::Status AcceptAck(base::ByteSpan ack);

  const companionlogin::Consent& SentConsent() const { return consent_; }
  bool Done() const { return step_ == Step::kDone; }

 private:
  enum class Step { kConsent, kRequest, kUpload, kAck, kDone, kFailed };

  base::Error Fail(const base::Error& error);
  base::Status Expect(Step step) const;
  void Tamper(EnrollmentOutgoing where, base::Bytes& message) const;
  bool BindingRecordIsExpected(const BindingRecord& record, const Upload& upload) const;

  LoginCompanion& companion_;
  const JoinContext join_;
  const EnrollmentOptions options_;
  Step step_ = Step::kConsent;

  companionlogin::Consent consent_;
  Request request_;
  Response response_;
  EnrolledCredential credential_;
};

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_COMPANION_ENROLLMENT_H_
