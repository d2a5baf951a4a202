#include "testing/companion/registry/companion_registry.h"

#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"

namespace companionregistry {

cspcarrier::Task<base::Result<cspidentity::Binding>> RegisterCompanion(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspidentity::Binding& binding, base::ByteSpan private_key) {
  base::Result<cspregistryv2::PreparedChallenge> prepared = cspregistryv2::PrepareChallenge(
      client, binding.Realm, cspregistryv2::kActionRegister, binding.PublicID);
  if (!prepared) co_return base::Fail(prepared.error());
  base::Result<cspregistryv2::IdentityChallenge> challenge =
      co_await cspregistryv2::ExecuteChallenge(client, ctx, *prepared);
  if (!challenge) co_return base::Fail(challenge.error());
  base::Result<cspregistryv2::SignedClaim> claim =
      cspregistryv2::SignClaim(*challenge, binding, private_key);
  if (!claim) co_return base::Fail(claim.error());
  base::Result<cspregistryv2::PreparedCommit> commit = cspregistryv2::PrepareCommit(client, *claim);
  if (!commit) co_return base::Fail(commit.error());
  co_return co_await cspregistryv2::ExecuteCommit(client, ctx, *commit);
}

}  // namespace companionregistry
