#include "companion-e2ee/csplinkruntime/product_identity.h"

#include <string>

#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"

namespace csplinkruntime {
namespace {

void report(const identityLookupObserver* observer, std::string_view event,
            std::optional<base::Error> err = std::nullopt) {
  if (observer != nullptr && *observer) (*observer)(event, err);
}

bool confirms(const cspregistryv2::VerifiedIdentityBinding& receipt,
              const cspidentity::Binding& binding) {
  return receipt.Matches(binding);
}

}  // namespace

cspcarrier::Task<std::optional<cspregistryv2::IdentityChallenge>> executeIdentityChallengeV2(
    const base::Context& ctx, const cspregistryv2::Client* client, const cspidentity::Realm& realm,
    std::string_view action, cspidentity::PublicID public_id, base::ByteSpan private_key,
    const identityLookupObserver* observer, const cspidentity::Binding& binding) {
  if (ctx.Done() || client == nullptr) {
    report(observer, "challenge_context_unavailable");
    co_return std::nullopt;
  }
  base::Result<cspregistryv2::PreparedChallenge> prepared =
      cspregistryv2::PrepareOwnedChallenge(*client, realm, action, public_id, private_key, binding);
  if (!prepared) {
    report(observer, "challenge_preparation", prepared.error());
    co_return std::nullopt;
  }
  for (int execution = 0; execution < 2 && !ctx.Done(); ++execution) {
    base::Result<cspregistryv2::IdentityChallenge> challenge =
        co_await cspregistryv2::ExecuteChallenge(*client, ctx, *prepared);
    if (challenge) co_return std::move(*challenge);
    report(observer, execution == 0 ? "challenge_execution_retry" : "challenge_execution_failed",
           challenge.error());
  }
  if (ctx.Done()) report(observer, "challenge_context_ended");
  co_return std::nullopt;
}

cspcarrier::Task<base::Result<cspregistryv2::VerifiedLookupBindings>> lookupIdentityPairV2Observed(
    const base::Context& ctx, const cspregistryv2::Client* client, base::ByteSpan private_key,
    const identityLookupObserver* observer, const cspidentity::Binding& requester,
    const cspidentity::Binding& target) {
  std::optional<cspregistryv2::IdentityChallenge> challenge = co_await executeIdentityChallengeV2(
      ctx, client, requester.Realm, cspregistryv2::kActionLookup, requester.PublicID, private_key,
      observer, requester);
  if (!challenge) co_return base::Fail(ErrLookupChallenge);
  report(observer, "challenge_received");
  base::Result<cspregistryv2::SignedLookup> signed_lookup =
      cspregistryv2::SignLookup(*challenge, requester, target, private_key);
  if (!signed_lookup) {
    report(observer, "lookup_signature", signed_lookup.error());
    co_return base::Fail(ErrLookupSignature);
  }
  base::Result<cspregistryv2::PreparedLookup> prepared =
      cspregistryv2::PrepareLookup(*client, *signed_lookup);
  if (!prepared) {
    report(observer, "lookup_preparation", prepared.error());
    co_return base::Fail(ErrLookupPreparation);
  }
  report(observer, "lookup_prepared");
  for (int execution = 0;; ++execution) {
    if (execution == 2 || ctx.Done()) {
      if (ctx.Done()) report(observer, "lookup_context_ended");
      co_return base::Fail(ErrLookupRegistry);
    }
    base::Result<cspregistryv2::VerifiedLookupBindings> pair =
        co_await cspregistryv2::ExecuteLookupVerifiedPair(*client, ctx, *prepared);
    if (pair && confirms(pair->Requester, requester) && confirms(pair->Target, target)) {
      report(observer, "lookup_verified");
      co_return std::move(*pair);
    }
    const base::Error cause = pair ? cspregistryv2::ErrPublicIdentityLookupRejected : pair.error();
    const bool rejected = base::Is(cause, cspregistryv2::ErrPublicIdentityLookupRejected);
    if (!pair && rejected) {
      report(observer, "lookup_signed_rejection");
    } else if (!pair && execution > 0) {
      report(observer, "lookup_execution_failed", cause);
    } else if (!pair) {
      report(observer, "lookup_execution_retry", cause);
    } else {
      report(observer, "lookup_binding_mismatch");
    }
    if (rejected) co_return base::Fail(cause);
  }
}

cspcarrier::Task<std::optional<cspregistryv2::VerifiedIdentityBinding>> lookupIdentityV2(
    const base::Context& ctx, const cspregistryv2::Client* client, base::ByteSpan private_key,
    const cspidentity::Binding& requester, const cspidentity::Binding& target) {
  base::Result<cspregistryv2::VerifiedLookupBindings> pair =
      co_await lookupIdentityPairV2Observed(ctx, client, private_key, nullptr, requester, target);
  if (!pair) co_return std::nullopt;
  co_return std::move(pair->Target);
}

cspcarrier::Task<base::Result<cspregistryv2::VerifiedIdentityBinding>> registerAgentV2(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client* client,
    const cspidentity::Binding& agent) {
  if (!package.operationOpen(ctx) || client == nullptr || agent.Kind != cspidentity::kKindAgent) {
    co_return base::Fail(ErrAgentRegistration);
  }
  base::Result<agentIdentityKey> material = package.agentIdentityMaterial();
  if (!material) co_return base::Fail(material.error());
  // Wiped when `material` goes, on every return below.
  const base::ByteSpan key = material->privateKey;
  if (auto found = co_await lookupIdentityV2(ctx, client, key, agent, agent)) {
    co_return std::move(*found);
  }
  std::optional<cspregistryv2::IdentityChallenge> challenge =
      co_await executeIdentityChallengeV2(ctx, client, agent.Realm, cspregistryv2::kActionRegister,
                                          agent.PublicID, key, nullptr, agent);
  if (challenge) {
    base::Result<cspregistryv2::SignedClaim> claim =
        cspregistryv2::SignClaim(*challenge, agent, key);
    base::Result<cspregistryv2::PreparedCommit> prepared =
        claim ? cspregistryv2::PrepareCommit(*client, *claim)
              : base::Result<cspregistryv2::PreparedCommit>(base::Fail(claim.error()));
    for (int execution = 0; prepared && execution < 2 && package.operationOpen(ctx); ++execution) {
      base::Result<cspregistryv2::VerifiedIdentityBinding> receipt =
          co_await cspregistryv2::ExecuteCommitVerified(*client, ctx, *prepared);
      if (receipt && confirms(*receipt, agent)) co_return std::move(*receipt);
    }
  }
  // Another attempt may have registered it, or the commit's answer was lost.
  if (auto found = co_await lookupIdentityV2(ctx, client, key, agent, agent)) {
    co_return std::move(*found);
  }
  co_return base::Fail(ErrAgentRegistrationRejected);
}

cspcarrier::Task<base::Result<cspregistryv2::VerifiedIdentityBinding>> lookupCompanionV2(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client* client,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  base::Result<agentIdentityKey> material = package.agentIdentityMaterial();
  if (!material) co_return base::Fail(material.error());
  std::optional<cspregistryv2::VerifiedIdentityBinding> found =
      co_await lookupIdentityV2(ctx, client, material->privateKey, agent, companion);
  if (!found || !confirms(*found, companion)) co_return base::Fail(ErrCompanionIdentity);
  co_return std::move(*found);
}

}  // namespace csplinkruntime
