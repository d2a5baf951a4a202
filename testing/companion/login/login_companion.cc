/*
 * Holds what outlasts a single run, namely the signing key, the OPAQUE setup and the enrolled
 * credentials, and creates the enrolment and login objects that work on it. Those objects keep a
 * reference to their LoginCompanion, which therefore has to outlive them.
 */
#include "testing/companion/login/login_companion.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/support.h"

namespace companionlogin {

namespace internal {

// Does nothing to the source once status holds an error, so several draws can share one status
// that is tested at the end. The bytes must not be used if it failed.
base::Bytes Draw(base::RandomSource& random, size_t n, base::Status& status) {
  base::Bytes out(n);
  if (status) status = random.Fill(out);
  return out;
}

}  // namespace internal

LoginCompanion::LoginCompanion(companion::CompanionIdentity identity, base::RandomSource& random)
    : identity_(std::move(identity)), random_(&random) {
  // The signing key follows from the identity's seed alone, so the same seed gives the same
  // fingerprint, while the OPAQUE setup and its ID are drawn from random.
  auto keys = primitives::Ed25519KeyPairFromSeed(identity_.KeySeed);
  auto setup = opaque::ServerSetup::Generate(random);
  base::Status drawn = base::Ok();
  setup_id_ = internal::ToArray<32>(internal::Draw(random, 32, drawn));
  // A test Companion that cannot make its keys cannot serve anything.
  if (!keys || !setup || !drawn) std::abort();
  keys_ = *keys;
  setup_.emplace(std::move(*setup));
}

LoginCompanion::~LoginCompanion() = default;

Id LoginCompanion::Fingerprint() const {
  return primitives::Sha256(cspwire::LabeledInput(labels::kIdentityFingerprint, keys_.public_key));
}

std::unique_ptr<CompanionEnrollment> LoginCompanion::BeginEnrollment(JoinContext join,
                                                                     EnrollmentOptions options) {
  return std::make_unique<CompanionEnrollment>(*this, std::move(join), std::move(options));
}

std::unique_ptr<CompanionLogin> LoginCompanion::BeginLogin(LoginOptions options) {
  return std::make_unique<CompanionLogin>(*this, std::move(options));
}

// Returns null when no credential matches. The pointer leads into credentials_, so it stays valid
// only until that vector grows.
EnrolledCredential* LoginCompanion::FindByLoginHandle(base::ByteSpan handle) {
  for (EnrolledCredential& c : credentials_) {
    if (internal::Same(c.LoginHandle, handle)) return &c;
  }
  return nullptr;
}

EnrolledCredential* LoginCompanion::FindByEnrollment(base::ByteSpan enrollment_id) {
  for (EnrolledCredential& c : credentials_) {
    if (internal::Same(c.EnrollmentID, enrollment_id)) return &c;
  }
  return nullptr;
}

}  // namespace companionlogin
