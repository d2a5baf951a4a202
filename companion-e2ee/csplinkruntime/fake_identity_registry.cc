/*
 * Stands in for the identity Registry in tests, in two ways. The fake answers from a map of
 * bindings keyed by public ID, and a mutex guards that map, the call list, the list of operations
 * to fail and the nonce counter. Each operation records itself, stops if it was told to fail, and
 * only then does its work. The recording registry keeps nothing but a call list and passes every
 * request and answer through to the registry it wraps.
 */
#include "companion-e2ee/csplinkruntime/fake_identity_registry.h"

#include <algorithm>

namespace csplinkruntime {
namespace {

const base::Error& ErrFakeUnavailable = base::Sentinel("fake Registry operation unavailable");
const base::Error& ErrFakeRefused = base::Sentinel("fake Registry refused");

}  // namespace

// The caller must already hold the mutex, which this does not take. The call is recorded before
// the failure list is consulted, so failed calls show up in Calls too. Names are matched whole.
bool FakeIdentityRegistry::failing(const std::string& operation) {
  calls_.push_back(operation);
  return std::find(failing_.begin(), failing_.end(), operation) != failing_.end();
}

base::Result<cspregistryv2::IdentityChallenge> FakeIdentityRegistry::Challenge(
    const base::Context&, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID public_id) {
  std::lock_guard lock(mu_);
  // The action is part of the name, so failing "challenge:lookup" leaves the challenges for other
  // actions working.
  if (failing("challenge:" + std::string(action))) return base::Fail(ErrFakeUnavailable);
  cspregistryv2::IdentityChallenge c;
  c.Domain = std::string(cspregistryv2::kIdentityChallengeDomain);
  c.Audience = audience_;
  c.Realm = realm;
  c.Action = std::string(action);
  c.PublicID = public_id;
  // Successive challenges differ by a counter: the first nonce is 32 bytes of 1, the second 32
  // bytes of 2. A call that was told to fail does not advance it.
  c.Nonce = base::Bytes(32, ++nonce_);
  // A fixed instant. The fake reads no clock, so a test's own clock decides whether the challenge
  // has expired.
  c.ExpiresAtMS = 1767225900000;
  return c;
}

base::Result<cspidentity::Binding> FakeIdentityRegistry::Commit(
    const base::Context&, const cspregistryv2::SignedClaim& claim) {
  std::lock_guard lock(mu_);
  if (failing("commit")) return base::Fail(ErrFakeUnavailable);
  if (!cspregistryv2::VerifyClaim(audience_, claim)) return base::Fail(ErrFakeRefused);
  const uint32_t id = claim.Binding.PublicID.value();
  // A public ID is registered once. Even the same binding is refused the second time, as is one
  // whose ID was planted with Hold.
  if (held_.contains(id)) return base::Fail(ErrFakeRefused);
  cspidentity::Binding registered = claim.Binding;
  // Runs after the signature check and before storing, so an edited binding is what this commit
  // returns and also what later lookups find. The mutex is held, so the callback must not call
  // back into this fake.
  if (edit_commit) edit_commit(registered);
  held_[id] = registered;
  return registered;
}

base::Result<cspidentity::Binding> FakeIdentityRegistry::Lookup(
    const base::Context&, const cspregistryv2::SignedLookup& lookup) {
  std::lock_guard lock(mu_);
  if (failing("lookup")) return base::Fail(ErrFakeUnavailable);
  if (!cspregistryv2::VerifyLookup(audience_, lookup)) return base::Fail(ErrFakeRefused);
  // Found by the target's public ID alone. The held binding is returned as it is, without
  // comparing it with the target, so a test can plant a different binding under the same ID.
  auto held = held_.find(lookup.Target.PublicID.value());
  if (held == held_.end()) return base::Fail(ErrFakeRefused);
  return held->second;
}

base::Result<base::Bytes> FakeIdentityRegistry::ResolveJoinBinding(const base::Context&,
                                                                   base::ByteSpan) {
  std::lock_guard lock(mu_);
  // Called for its record alone; the answer is the same failure either way.
  failing("join_lookup");
  return base::Fail(ErrFakeUnavailable);
}

void FakeIdentityRegistry::Hold(const cspidentity::Binding& binding) {
  std::lock_guard lock(mu_);
  // Replaces whatever is held under that ID, where Commit would refuse.
  held_[binding.PublicID.value()] = binding;
}

void FakeIdentityRegistry::Fail(std::string operation) {
  std::lock_guard lock(mu_);
  failing_.push_back(std::move(operation));
}

std::vector<std::string> FakeIdentityRegistry::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The lock covers the append alone and is released before the wrapped registry is called, so a
// slow call there does not block Calls. Recording comes first, so calls that then fail are listed
// as well.
void RecordingIdentityRegistry::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

base::Result<cspregistryv2::IdentityChallenge> RecordingIdentityRegistry::Challenge(
    const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID public_id) {
  record("challenge:" + std::string(action));
  return inner_->Challenge(ctx, realm, action, public_id);
}

base::Result<cspidentity::Binding> RecordingIdentityRegistry::Commit(
    const base::Context& ctx, const cspregistryv2::SignedClaim& claim) {
  record("commit");
  return inner_->Commit(ctx, claim);
}

base::Result<cspidentity::Binding> RecordingIdentityRegistry::Lookup(
    const base::Context& ctx, const cspregistryv2::SignedLookup& lookup) {
  record("lookup");
  return inner_->Lookup(ctx, lookup);
}

base::Result<base::Bytes> RecordingIdentityRegistry::ResolveJoinBinding(const base::Context& ctx,
                                                                        base::ByteSpan request) {
  record("join_lookup");
  return inner_->ResolveJoinBinding(ctx, request);
}

std::vector<std::string> RecordingIdentityRegistry::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace csplinkruntime
