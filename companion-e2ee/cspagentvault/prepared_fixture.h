#ifndef COMPANION_E2EE_CSPAGENTVAULT_PREPARED_FIXTURE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_PREPARED_FIXTURE_H_

// Whole enrolment chains for the tests of prepared records: the test Companion's enrolment side
// answers the agent's messages (consent, request, response, binding record, upload, receipt; no
// acknowledgement, as when the connection breaks), and the agent-side prepared records are made
// from what was exchanged. A test breaks one field of the records through the edit knobs.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/random.h"
#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspenroll/test_fixture.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/cspvault/store.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/records.h"

namespace cspagentvault::testing {

inline constexpr uint64_t kChainNowMS = 1700000200000;
inline constexpr uint64_t kRequestCreatedMS = kChainNowMS - 2000;
inline constexpr uint64_t kUploadCreatedMS = kChainNowMS - 1000;
cspvault::WallTime AtMS(uint64_t ms);

struct ChainOptions {
  uint64_t generation = 1;
  // A post-Join enrolment when not empty: the consent and the response carry it.
  base::Bytes route_set;
  // A post-Join enrolment whose RouteSet the Companion's post-Join signer made for this very
  // consent, so that its historical route evidence can be rebuilt (route_set is then ignored).
  bool signed_route_set = false;
  // Break fields of the agent's records once they are made. The request's bytes and the
  // upload's request hash follow an edited request; nothing else is fixed up (see Rehash).
  std::function<void(PreparedRequest&)> edit_request;
  std::function<void(PreparedUpload&)> edit_upload;
  // Changes the Companion's receipt before it signs it.
  std::function<void(companionlogin::ReceiptBody&)> edit_receipt;
};

struct Chain {
  cspenroll::testing::EnrollmentRun run;
  Id enrollment_id{};
  PreparedRequest request;
  // The exact encoding of `request`, which a save stores.
  base::Bytes request_bytes;
  PreparedUpload upload;
};

// The test Companion and the agent that every chain of a test program shares.
class Enrolments {
 public:
  static Enrolments& Get();

  Chain Make(const ChainOptions& options = {});

  companionlogin::LoginCompanion& companion() { return *companion_; }
  const cspidentity::Binding& agent() const { return agent_binding_; }
  const cspidentity::Binding& companion_binding() const { return companion_binding_; }
  base::ByteSpan agent_private() const { return base::ByteSpan(agent_.keys.secret_key.data(), 64); }
  // A valid Companion binding of another key.
  const cspidentity::Binding& other_companion() const { return other_companion_; }

 private:
  Enrolments();

  base::FakeRandom random_{36};
  std::unique_ptr<companionlogin::LoginCompanion> companion_;
  cspenroll::testing::Agent agent_;
  cspidentity::Binding agent_binding_, companion_binding_, other_companion_;
};

// A primary route set that the agent's route-set authority accepted, the same for the whole test
// program; a post-Join chain carries its bytes.
const csppostjoin::PreparedRouteSet& PostJoinRouteSet();

// The upload's digests again, after a test changed the fields they cover.
void Rehash(PreparedUpload& upload);

// A whole login of `client` against the test Companion, which answers as `options` say; the
// client's intent is built at the Companion's time.
base::Status LogIn(companionlogin::LoginCompanion& companion, csploginflow::Client& client,
                   companionlogin::LoginOptions options);
base::Status LogIn(companionlogin::LoginCompanion& companion, csploginflow::Client& client,
                   uint64_t now_ms);

}  // namespace cspagentvault::testing

#endif  // COMPANION_E2EE_CSPAGENTVAULT_PREPARED_FIXTURE_H_
