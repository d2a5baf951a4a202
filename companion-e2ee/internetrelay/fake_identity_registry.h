/*
 * Implements both identity registry interfaces for tests, with answers derived from the arguments
 * or from public fields the test sets. Each method raises `calls` before it looks at `fail`, so
 * failed calls are counted too. Only those two fields are atomic; the others must not be changed
 * while a call may be running on another thread.
 */
#ifndef COMPANION_E2EE_INTERNETRELAY_FAKE_IDENTITY_REGISTRY_H_
#define COMPANION_E2EE_INTERNETRELAY_FAKE_IDENTITY_REGISTRY_H_

#include <atomic>
#include <optional>

#include "companion-e2ee/internetrelay/identity_registry.h"

namespace internetrelay {

// An identity registry that answers from what the test set: a lookup returns `lookup_binding`
// when set, else the lookup's own target; every call is counted.
class FakeIdentityRegistry : public IdentityRegistry, public JoinIdentityRegistry {
 public:
  base::Result<cspidentity::Challenge> Challenge(const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID public_id,
                                                 continuous::WallTime) override {
    ++calls;
    if (fail) return base::Fail("fake identity registry failed");
    cspidentity::Challenge c;
    c.Domain = "fake challenge";
    c.Realm = realm;
    c.Action = std::string(action);
    c.PublicID = public_id;
    // The nonce and expiry are constants, whatever time is passed in, so a test can predict the
    // whole challenge.
    c.Nonce = cspwire::ByteString(base::Bytes(32, 9));
    c.ExpiresMS = 1;
    return c;
  }
  base::Result<cspidentity::Binding> Commit(const cspidentity::SignedClaim& claim,
                                            continuous::WallTime,
                                            std::chrono::nanoseconds given_retention) override {
    ++calls;
    // Stored before the `fail` check, so a failed Commit also leaves its retention behind.
    retention = given_retention;
    if (fail) return base::Fail("fake identity registry failed");
    // The claim is neither verified nor remembered: a later LookupWithProof does not see it.
    return claim.Binding;
  }
  base::Result<cspidentity::Binding> LookupWithProof(const cspidentity::SignedLookup& lookup,
                                                     continuous::WallTime) override {
    ++calls;
    if (fail) return base::Fail("fake identity registry failed");
    return lookup_binding ? *lookup_binding : lookup.Target;
  }
  base::Result<base::Bytes> Resolve(base::ByteSpan join_lookup, continuous::WallTime) override {
    ++calls;
    if (fail) return base::Fail("fake identity registry failed");
    if (join_answer) return *join_answer;
    // The default answer is the query reversed, {1, 2, 3} giving {3, 2, 1}, so it depends on the
    // input yet normally differs from it.
    return base::Bytes(join_lookup.rbegin(), join_lookup.rend());
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::optional<cspidentity::Binding> lookup_binding;
  std::optional<base::Bytes> join_answer;
  std::chrono::nanoseconds retention{0};
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_FAKE_IDENTITY_REGISTRY_H_
