#ifndef TESTING_COMPANION_LOGIN_ANSWERS_H_
#define TESTING_COMPANION_LOGIN_ANSWERS_H_

// Answers of the test Companion's login that depend on the login they answer: status 2 with the
// direct-retry flag or with the relay retry data of the retry route (signed by the post-Join
// signer), and an application adoption target for the channel the login fixed. Built from the
// protocol's tables, the wire codec and the Companion's own signer, never from the agent's code.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "testing/companion/join_options.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/postjoin/post_join_signer.h"

namespace companionanswers {

using Status2Answer =
    std::function<void(const companionlogin::PrimaryLogin&, companionlogin::ReconciliationAnswer&)>;

// Status 2 that asks for a retry on the direct route, with the core of this login.
Status2Answer DirectRetry();

// The retry route of a post-Join enrolment as the Companion signed it, and when the relay saw a
// registration on it waiting and the release is valid.
struct RetryRoute {
  std::shared_ptr<const companionpostjoin::PostJoinSigner> signer;
  companionpostjoin::CapabilityBody capability;
  base::Bytes capability_envelope;
  uint64_t waiting_at_ms = 0;
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
};

// Status 2 that releases the retry route for this login: the core, the retry capability's digest,
// the signed release and the relay's waiting observation. `edit` changes the answer last.
Status2Answer RelayRetry(RetryRoute route,
                         std::function<void(companionlogin::ReconciliationAnswer&)> edit = nullptr);

// The Companion's public identity binding, exactly encoded.
base::Bytes CompanionBindingRecord(const companion::CompanionIdentity& identity,
                                   base::ByteSpan identity_key, base::ByteSpan fingerprint);

struct AdoptedApplication {
  // The Companion binding the target names, exactly encoded.
  base::Bytes companion_binding;
  std::array<uint8_t, 16> boot_generation{};
  std::string endpoint_id = "link-application";
  uint64_t grant_version = 1;
  // Changes the target record's fields before it is encoded.
  std::function<void(uint64_t& channel_generation, base::Bytes& attachment_id)> edit;
};

// The adoption target of the channel a login fixed.
std::function<base::Bytes(const companionlogin::CommittedLogin&)> Adopt(AdoptedApplication app);

}  // namespace companionanswers

#endif  // TESTING_COMPANION_LOGIN_ANSWERS_H_
