/*
 * Ties a join offer to a Companion by way of one signed Registry lookup. A single trust bundle
 * supplies both the request and the verifier for its answer, so the two agree on revision,
 * audience and key. The package's trust is checked before the exchange and again after it, because
 * the exchange blocks and the trust can change meanwhile. The result carries an effect to be run
 * later, which is why it holds its own store handle and trust.
 */
#include "companion-e2ee/csplinkruntime/offer_authentication.h"

#include <chrono>
#include <utility>

#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_response_verifier.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrCompanionTrustUnavailable =
    base::Sentinel("current Companion identity trust unavailable");
const base::Error& ErrCompanionTrustRejected =
    base::Sentinel("current Companion identity trust rejected");
const base::Error& ErrCompanionLookupRequest =
    base::Sentinel("Companion identity lookup request rejected");
const base::Error& ErrCompanionBindingRejected =
    base::Sentinel("Companion public identity binding rejected");

constexpr std::chrono::seconds kOfferLookupLifetime{30};

bool trustCurrent(const cspregistrytrust::Store& store,
                  const cspconnectioninfo::VerifiedTrust& trust) {
  return static_cast<bool>(store.RequireCurrentVerified(trust));
}

}  // namespace

base::Result<cspjoinruntime::AuthenticatedBinding> authenticateOfferWithAuthority(
    LocalPackage& package, const base::Context& ctx, joinBindingResolver* resolver,
    base::ByteSpan agent_private_key, base::ByteSpan intent, base::ByteSpan offer,
    continuous::WallClock* clock, cspjoinruntime::AuthorityEffect effect,
    const offerAuthenticationInput& input) {
  // A default-constructed time counts as unset. It is refused here, before a request is signed
  // with it.
  if (clock == nullptr || input.lookupRequestTime == continuous::WallTime()) {
    return base::Fail(ErrLinkTimeUnavailable);
  }
  const cspregistrytrust::RegistryTrustBundle bundle = input.trust.RegistryBundle();
  if (package.trustStore() == nullptr || !trustCurrent(*package.trustStore(), input.trust)) {
    return base::Fail(ErrCompanionTrustUnavailable);
  }
  // A copy of the store handle: the effect may run after this call, while the package is open.
  const cspregistrytrust::Store store = *package.trustStore();

  // Built before the request goes out, so a bundle that gives no verifier fails without an
  // exchange. It is fixed to the offer's arrival, while Verify below gets the later time of the
  // answer.
  auto verifier = cspregistrytrust::NewJoinLookupResponseVerifier(bundle, bundle.Revision,
                                                                  input.offerReceivedAt);
  if (!verifier) return base::Fail(ErrCompanionTrustRejected);
  auto lookup = cspregistrytrust::BuildOfferJoinBindingLookup(
      agent_private_key, intent, offer, bundle.Audience, bundle.PreferredKeyID,
      kOfferLookupLifetime,
      cspregistrytrust::AgentContext{input.agent, input.lookupRequestTime, input.random});
  if (!lookup) return base::Fail(ErrCompanionLookupRequest);

  // A missing resolver or clock becomes a failed answer, so it meets the same test as a failed
  // exchange. The resolver's own error is not passed on.
  base::Result<base::Bytes> answer = [&]() -> base::Result<base::Bytes> {
    if (resolver == nullptr || package.continuousClock() == nullptr) {
      return base::Fail(ErrCompanionBindingRejected);
    }
    // This limit starts now, whereas the lookup's life starts at lookupRequestTime. With a lookup
    // stamped 12:00:00 and sent at 12:00:10, the wait could last until 12:00:40, so the receipt
    // window is tested separately below.
    auto [bounded, cancel] =
        continuous::WithTimeout(*package.continuousClock(), ctx, kOfferLookupLifetime);
    auto resolved = resolver->ResolveJoinBinding(bounded, lookup->SignedRequest);
    cancel();
    return resolved;
  }();
  // The answer is judged at the moment it is in hand, on the caller's clock.
  const continuous::WallTime received = clock->Now();
  // The order matters: `*answer` may be read only once `!answer` has been ruled out.
  if (!answer ||
      !cspregistrytrust::ValidateJoinLookupReceiptWindow(input.lookupRequestTime, received) ||
      !(*verifier)->Verify(lookup->SignedRequest, *answer, received, lookup->Subject)) {
    return base::Fail(ErrCompanionBindingRejected);
  }
  // The verifier ties the answer to the lookup's subject. Only the Equal test ties that subject to
  // the Companion in the caller's trust.
  if (!trustCurrent(store, input.trust) || !input.trust.Companion().Equal(lookup->Subject)) {
    return base::Fail(ErrCompanionBindingRejected);
  }

  if (!effect) {
    // Captured by value, since `input` belongs to the caller and may be gone when the effect runs.
    effect = [store, trust = input.trust](const cspjoinruntime::AuthorityApply& apply) {
      return store.WithCurrentVerified(trust, apply);
    };
  }
  return cspjoinruntime::NewAuthenticatedBinding(lookup->Subject, std::move(effect));
}

base::Result<cspjoinruntime::AuthenticatedBinding> authenticateOfferWithCurrentTrust(
    LocalPackage& package, const base::Context& ctx, joinBindingResolver* resolver,
    base::ByteSpan agent_private_key, base::ByteSpan intent, base::ByteSpan offer,
    continuous::WallClock* clock, offerAuthenticationInput input) {
  // Replaces whatever lookup time the caller set. An unset arrival time therefore fails the first
  // check of the function called next.
  input.lookupRequestTime = input.offerReceivedAt;
  return authenticateOfferWithAuthority(package, ctx, resolver, agent_private_key, intent, offer,
                                        clock, nullptr, input);
}

void closeEnrollmentContext(cspjoinflow::EnrollmentContext* context) {
  if (context == nullptr) return;
  if (context->Transport != nullptr) context->Transport->Close();
  context->Transport.reset();
  // Wiped before clear(), which only resets the length and would leave the bytes in the buffer.
  base::Wipe(context->T0);
  context->T0.clear();
  base::Wipe(context->AgentConfirmation.data(), context->AgentConfirmation.size());
}

}  // namespace csplinkruntime
