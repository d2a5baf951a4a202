#ifndef COMPANION_E2EE_CSPENROLL_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPENROLL_TEST_FIXTURE_H_

// The agent's side of one enrolment against the test Companion, message by message, built from
// this component's records and checks and the prepared OPAQUE registration, in the order the
// enrolment run uses them. Tests of enrolment change the messages it produced; tests of login
// start from the credential it enrolled.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspenroll/authorized_ack.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspenroll/test_messages.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/login/login_companion.h"

namespace cspenroll::testing {

// The agent that enrols, with what its join told both sides.
struct Agent {
  primitives::Ed25519KeyPair keys;
  std::string public_id = "271828182";
  std::string display_name = "Agent-7";
  std::string realm = "tarnwick.test";
  base::Bytes credential = base::Bytes(32, 0x5C);
  companionlogin::JoinContext join;
};

// A valid agent whose join with `companion` ended with transcript hash and keys made from `seed`.
Agent SampleAgent(const companionlogin::LoginCompanion& companion, uint8_t seed = 1);

struct EnrollmentRun {
  base::Bytes consent_bytes, request_bytes, response_bytes, upload_bytes, receipt_bytes, ack_bytes;
  EnrollmentConsent consent;
  cspopaque::Binding binding;
  RegistrationRequest request;
  RegistrationResponse response;
  OpaqueBindingRecord binding_record;
  RegistrationUpload upload;
  VerifiedReceipt receipt;
  base::SecretArray<32> blind;
  base::Bytes client_commit_nonce;
};

// Runs the whole enrolment; every agent-side check passes or the run stops with its error. With
// `stop_before_ack` the receipt is taken but no ack is sent, as when the connection breaks.
base::Result<EnrollmentRun> Enroll(const companionlogin::LoginCompanion& companion,
                                   companionlogin::CompanionEnrollment& enrollment,
                                   const Agent& agent, bool post_join, base::RandomSource& random,
                                   bool stop_before_ack = false);

}  // namespace cspenroll::testing

#endif  // COMPANION_E2EE_CSPENROLL_TEST_FIXTURE_H_
