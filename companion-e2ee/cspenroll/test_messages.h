#ifndef COMPANION_E2EE_CSPENROLL_TEST_MESSAGES_H_
#define COMPANION_E2EE_CSPENROLL_TEST_MESSAGES_H_

// The agent's enrolment messages, built as the enrolment run builds them, for tests and for the
// fuzzer's seeds.

#include <string>

#include "base/bytes.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspenroll/registration_upload.h"

namespace cspenroll::testing {

// Who took part, as the binding record names them.
struct Parties {
  std::string realm;
  uint32_t agent_id = 0;
  uint32_t companion_id = 0;
  std::string agent_name;
  std::string companion_name;
  base::Bytes agent_fingerprint;
  base::Bytes companion_fingerprint;
};

// The identifiers of the consent's enrolment and credential.
template <typename Message>
void NameConsent(Message& m, const EnrollmentConsent& c) {
  m.OfferID = c.OfferID;
  m.EnrollmentID = c.EnrollmentID;
  m.CredentialGeneration = c.CredentialGeneration;
  m.CredentialIdentifier = c.CredentialIdentifier;
}

RegistrationRequest MakeRequest(const EnrollmentConsent& consent, base::ByteSpan opaque_request);
OpaqueBindingRecord MakeBindingRecord(const EnrollmentConsent& consent, const Parties& parties,
                                      base::ByteSpan registration_record,
                                      base::ByteSpan client_commit_nonce);
RegistrationUpload MakeUpload(const EnrollmentConsent& consent, const RegistrationRequest& request,
                              const RegistrationResponse& response,
                              base::ByteSpan registration_record,
                              const OpaqueBindingRecord& binding_record);

}  // namespace cspenroll::testing

#endif  // COMPANION_E2EE_CSPENROLL_TEST_MESSAGES_H_
