#ifndef TESTING_TRUST_VERIFIED_DEPLOYMENT_H_
#define TESTING_TRUST_VERIFIED_DEPLOYMENT_H_

// A deployment's copy text taken through the controller's road: received with VerifyCopyAt at the
// deployment's time and proven with VerifyArtifactTrust against the embedded profile, so that tests
// of what builds on a VerifiedTrust start from the real verification.
//
//   trust::Deployment d = trust::MakeDeployment();
//   trust::VerifiedDeployment v = trust::VerifyDeployment(d);
//   store.InstallVerified(v.trust);

#include <cstdint>

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "testing/trust/deployment.h"

namespace trust {

struct VerifiedDeployment {
  cspconnectioninfo::VerifiedArtifactProfile profile;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
};

// Receives `d.copy_text` at `d.now_ms` and continuous reading `continuous_reading`, then verifies
// it in the deployment's role at `d.now_ms`. A failure is a fault of the fixture or of its edits,
// so it aborts with the error rather than return one.
VerifiedDeployment VerifyDeployment(const Deployment& d, int64_t continuous_reading = 0);

}  // namespace trust

#endif  // TESTING_TRUST_VERIFIED_DEPLOYMENT_H_
