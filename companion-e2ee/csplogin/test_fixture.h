#ifndef COMPANION_E2EE_CSPLOGIN_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPLOGIN_TEST_FIXTURE_H_

// The agent's side of a login for tests: a valid intent, and the whole exchange over a stream
// built from this component's functions in the order the login run calls them.

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspenroll/test_fixture.h"
#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/confirmation.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/csplogin/transcript.h"
#include "companion-e2ee/cspopaque/binding.h"

namespace csplogin::testing {

// The transcript hash that the channel and confirmation tests bind to.
inline const base::Bytes kT(64, 0x54);

inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// What the agent keeps of its enrolment.
struct Enrolled {
  cspopaque::Binding binding;
  base::Bytes credential;
  base::Bytes login_handle;
  base::Bytes enrollment_id, client_commit_nonce, receipt_hash;
};

Enrolled FromEnrollment(const cspenroll::testing::EnrollmentRun& run,
                        const cspenroll::testing::Agent& agent);

// A valid intent for the enrolled credential, issued a second before `now_ms`.
LoginIntentBody SampleIntent(const cspenroll::testing::Agent& agent, const Enrolled& enrolled,
                             const std::string& companion_public_id, uint64_t now_ms);

// Everything the agent ends up with, kept as far as the run got.
struct AgentLogin {
  DecodedLoginIntent intent;
  DecodedLoginOffer offer;
  base::Bytes ke1, ke2, ke3;
  base::SecretArray<64> session_key;
  LoginTranscriptResult transcript;
  Derived derived;
  std::unique_ptr<SecureChannel> channel;
  base::Bytes agent_bind, companion_bind, finished, reconciliation, ready, ack, committed;
  ReconciliationBody reconciliation_body;
  std::optional<ApplicationAdoption> adoption;
};

// Runs the agent's login over a stream against a Companion whose identity key is
// `companion_key`; with `adopt` the committed message must name an application.
base::Status RunAgentLogin(base::Reader& reader, base::Writer& writer,
                           const cspenroll::testing::Agent& agent, const Enrolled& enrolled,
                           const LoginIntentBody& intent, base::ByteSpan companion_key, bool adopt,
                           base::RandomSource& random, AgentLogin& out);

}  // namespace csplogin::testing

#endif  // COMPANION_E2EE_CSPLOGIN_TEST_FIXTURE_H_
