#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_IDENTITY_OPERATIONS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_IDENTITY_OPERATIONS_H_

// The identity operations of the Registry client: "challenge", "commit" and "lookup", each a
// prepare step and an execute step over Client::prepare and Client::execute, and the
// Registry-confirmed binding the rest of the link program keeps and re-checks before use.
//
// A preparation may be executed again while its prepared request is valid; each execution sends
// the same encoded request. On failure every step returns its own error and no partial record.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"

namespace cspregistryv2 {

inline const base::Error& ErrPublicIdentityChallenge =
    base::Sentinel("public identity challenge unavailable");
inline const base::Error& ErrPublicIdentityChallengeOwnership =
    base::Sentinel("public identity challenge ownership unavailable");
inline const base::Error& ErrPublicIdentityCommit =
    base::Sentinel("public identity commit unavailable");
inline const base::Error& ErrPublicIdentityLookup =
    base::Sentinel("public identity lookup unavailable");
// A lookup the Registry refused in a signed answer; every other lookup failure is
// ErrPublicIdentityLookup.
inline const base::Error& ErrPublicIdentityLookupRejected =
    base::Sentinel("public identity lookup rejected");
inline const base::Error& ErrVerifiedIdentityBinding =
    base::Sentinel("verified Registry identity binding unavailable");

inline constexpr std::string_view kOwnedChallengeLabel = kChallengeOwnershipLabel;

struct PreparedChallenge {
  PreparedRequestPtr request;
  ChallengeRequest challenge;
};

struct PreparedCommit {
  PreparedRequestPtr request;
  SignedClaim claim;
};

struct PreparedLookup {
  PreparedRequestPtr request;
  SignedLookup lookup;
};

// A binding the Registry confirmed in answer to one request of one client, with the marks that
// bound how long it may be relied on: the request's continuous deadline and expiry, and the
// clock readings when the answer was verified. Read only through Matches and the checks below.
class VerifiedIdentityBinding {
 public:
  VerifiedIdentityBinding() = default;
  // Set, confirmed by "commit" or "lookup", and Equal to `expected`.
  bool Matches(const cspidentity::Binding& expected) const;

 private:
  friend base::Result<VerifiedIdentityBinding> verifiedIdentityBinding(
      const Client& client, const PreparedRequest* prepared, std::string_view operation,
      const cspidentity::Binding& binding);
  friend base::Status RequireFreshIdentityBindingAt(const Client& client, continuous::WallTime now,
                                                    int64_t c, const VerifiedIdentityBinding& v,
                                                    const cspidentity::Binding& expected);

  const Client* verifiedClient = nullptr;
  cspidentity::Binding verifiedBinding;
  std::string verifiedOperation;
  std::array<uint8_t, 32> verifiedRequestSHA256{};
  std::array<uint8_t, 32> verifiedRequestID{};
  uint64_t verifiedRequestExpiresAtMS = 0;
  int64_t verifiedContinuousDeadline = 0;
  continuous::WallTime verifiedReceiptWallHighWater{};
  int64_t verifiedReceiptContinuousHighWater = 0;
};

struct VerifiedLookupBindings {
  VerifiedIdentityBinding Requester;
  VerifiedIdentityBinding Target;
};

base::Result<PreparedChallenge> PrepareChallenge(const Client& client,
                                                 const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID public_id);
// A challenge asked for in the owner's own name: `private_key` is the 64-byte Ed25519 key whose
// public half is the owner binding's identity key.
base::Result<PreparedChallenge> PrepareOwnedChallenge(
    const Client& client, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID public_id, base::ByteSpan private_key, const cspidentity::Binding& owner);
cspcarrier::Task<base::Result<IdentityChallenge>> ExecuteChallenge(
    const Client& client, const base::Context& ctx, const PreparedChallenge& prepared);

base::Result<PreparedCommit> PrepareCommit(const Client& client, const SignedClaim& claim);
cspcarrier::Task<base::Result<cspidentity::Binding>> ExecuteCommit(const Client& client,
                                                                   const base::Context& ctx,
                                                                   const PreparedCommit& prepared);
cspcarrier::Task<base::Result<VerifiedIdentityBinding>> ExecuteCommitVerified(
    const Client& client, const base::Context& ctx, const PreparedCommit& prepared);

base::Result<PreparedLookup> PrepareLookup(const Client& client, const SignedLookup& lookup);
cspcarrier::Task<base::Result<cspidentity::Binding>> ExecuteLookup(const Client& client,
                                                                   const base::Context& ctx,
                                                                   const PreparedLookup& prepared);
cspcarrier::Task<base::Result<VerifiedIdentityBinding>> ExecuteLookupVerified(
    const Client& client, const base::Context& ctx, const PreparedLookup& prepared);
// The requester as the caller signed it and the target as the Registry confirmed it, both bound
// to the one lookup request.
cspcarrier::Task<base::Result<VerifiedLookupBindings>> ExecuteLookupVerifiedPair(
    const Client& client, const base::Context& ctx, const PreparedLookup& prepared);

// The record was made by `client`, matches `expected`, and is still usable at wall time `now`
// and continuous reading `c`.
base::Status RequireFreshIdentityBindingAt(const Client& client, continuous::WallTime now,
                                           int64_t c, const VerifiedIdentityBinding& v,
                                           const cspidentity::Binding& expected);
// The fresh check at the client's own clocks, and the client's Registry authority unchanged.
base::Status RequireCurrentIdentityBinding(const Client& client, const VerifiedIdentityBinding& v,
                                           const cspidentity::Binding& expected);

base::Result<VerifiedIdentityBinding> verifiedIdentityBinding(const Client& client,
                                                              const PreparedRequest* prepared,
                                                              std::string_view operation,
                                                              const cspidentity::Binding& binding);

// Sets the prepared "challenge" request's OwnerBinding to `owner_binding` (at most 1024 bytes),
// signs it with `private_key` and replaces its encoding.
base::Status signOwnedChallenge(PreparedRequest& prepared, base::ByteSpan owner_binding,
                                base::ByteSpan private_key);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_IDENTITY_OPERATIONS_H_
