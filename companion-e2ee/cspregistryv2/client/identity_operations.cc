/*
 * Runs the challenge, commit and lookup operations against the Registry, each in two steps: a
 * Prepare function encodes the record into a request, and an Execute function checks that the
 * request still carries that record, sends it and accepts only an answer that agrees with what was
 * asked. An owned challenge is signed between the two steps. The Verified forms of commit and
 * lookup also produce a record that ties the binding to the client, the request's hash and its
 * time limits. RequireFreshIdentityBindingAt and RequireCurrentIdentityBinding later test that
 * record before it is relied on. State lives in the client and the prepared request; these
 * functions keep none of their own.
 */
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"

#include <algorithm>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/client/internal_checks.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;
using cspidentity::Binding;

namespace {

using detail::Set;

constexpr std::string_view kCommit = kOpCommit;
constexpr std::string_view kLookup = kOpLookup;

// The encoded payload, wiped when it goes.
template <typename Record>
base::Result<base::SecureBytes> Encode(const Record& record) {
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(record);
  if (!encoded) return base::Fail(encoded.error());
  base::SecureBytes out(encoded->begin(), encoded->end());
  // The ordinary buffer is wiped once its contents are in the secure one, so no second copy of the
  // payload stays behind in freed memory.
  base::Wipe(*encoded);
  return out;
}

template <typename Record>
base::Result<PreparedRequestPtr> PrepareRecord(const Client& client, std::string_view operation,
                                               const Record& record, const base::Error& error) {
  // Encoding and preparation failures both come back as the caller's `error`; the underlying cause
  // is dropped.
  base::Result<base::SecureBytes> payload = Encode(record);
  if (!payload) return base::Fail(error);
  base::Result<PreparedRequestPtr> prepared = client.prepare(operation, *payload);
  if (!prepared) return base::Fail(error);
  return std::move(*prepared);
}

// The preparation still carries `record`; the answer's verified body, or `error`.
template <typename Record>
Task<base::Result<ServiceResponseBody>> ExecuteRecord(
    const Client& client, const base::Context& ctx, const PreparedRequestPtr& prepared,
    std::string_view operation, const Record& record, const base::Error& error) {
  if (!prepared) co_return base::Fail(error);
  {
    // The inner scope ends before the co_await below, so the encoded payload is wiped first and
    // does not sit in the coroutine frame while the request is in flight.
    base::Result<base::SecureBytes> payload = Encode(record);
    if (!payload || !preparedRequestMatches(prepared.get(), operation, *payload)) {
      co_return base::Fail(error);
    }
  }
  base::Result<ServiceResponseBody> body = co_await client.execute(ctx, prepared);
  if (!body) co_return base::Fail(error);
  co_return std::move(*body);
}

bool ValidEqual(const Binding& got, const Binding& expected) {
  // Equality alone would let a malformed binding through if the expected one were malformed in the
  // same way, so the received one is validated too.
  return got.Validate().has_value() && got.Equal(expected);
}

Task<base::Result<Binding>> executeCommitBinding(const Client& client, const base::Context& ctx,
                                                 const PreparedCommit& prepared) {
  base::Result<ServiceResponseBody> body = co_await ExecuteRecord(
      client, ctx, prepared.request, kCommit, prepared.claim, ErrPublicIdentityCommit);
  if (!body) co_return base::Fail(body.error());
  Binding committed;
  // The answer must repeat the very binding that was claimed; a refusal by the service, an
  // undecodable result and a different binding all end in the same error.
  if (body->Status != kStatusOK || !cspwire::UnmarshalExact(body->Result, committed) ||
      !ValidEqual(committed, prepared.claim.Binding)) {
    co_return base::Fail(ErrPublicIdentityCommit);
  }
  co_return committed;
}

Task<base::Result<Binding>> executeLookupBinding(const Client& client, const base::Context& ctx,
                                                 const PreparedLookup& prepared) {
  base::Result<ServiceResponseBody> body = co_await ExecuteRecord(
      client, ctx, prepared.request, kLookup, prepared.lookup, ErrPublicIdentityLookup);
  if (!body) co_return base::Fail(body.error());
  // Unlike commit, lookup tells a refusal by the service apart from a failed exchange: a verified
  // answer with another status gives ErrPublicIdentityLookupRejected, while everything else gives
  // ErrPublicIdentityLookup.
  if (body->Status != kStatusOK) co_return base::Fail(ErrPublicIdentityLookupRejected);
  Binding target;
  // The signed lookup already names the full target binding, so a lookup confirms a binding the
  // caller holds; it does not discover a new one.
  if (!cspwire::UnmarshalExact(body->Result, target) ||
      !ValidEqual(target, prepared.lookup.Target)) {
    co_return base::Fail(ErrPublicIdentityLookup);
  }
  co_return target;
}

}  // namespace

// ---- challenge -----------------------------------------------------------------------------

base::Result<PreparedChallenge> PrepareChallenge(const Client& client,
                                                 const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID public_id) {
  ChallengeRequest challenge{realm, std::string(action), public_id};
  // Validated before the client is asked to prepare anything, so bad input never becomes a
  // request.
  if (!challenge.Validate()) return base::Fail(ErrPublicIdentityChallenge);
  TW_ASSIGN_OR_RETURN(PreparedRequestPtr request,
                      PrepareRecord(client, kOpChallenge, challenge, ErrPublicIdentityChallenge));
  // The challenge is kept beside the request because ExecuteChallenge encodes it again to check
  // that the two still belong together.
  return PreparedChallenge{std::move(request), std::move(challenge)};
}

base::Status signOwnedChallenge(PreparedRequest& prepared, base::ByteSpan owner_binding,
                                base::ByteSpan private_key) {
  const auto refused = [] { return base::Fail(ErrPublicIdentityChallengeOwnership); };
  // A 64-byte Ed25519 private key is the 32-byte seed followed by the 32-byte public key. The
  // operation is checked as well, so a prepared commit or lookup cannot be given an owner
  // signature here.
  if (owner_binding.empty() || owner_binding.size() > kMaxOwnerBindingSize ||
      private_key.size() != 64 || prepared.request().Operation != kOpChallenge) {
    return refused();
  }
  // All changes are made on a copy, so any failure before replaceRequest leaves the prepared
  // request as it was.
  ServiceRequest request = prepared.request();
  request.OwnerBinding = cspwire::ByteString(owner_binding);
  // The signature cannot cover itself: the message is built with the owner binding in place and
  // the signature null. Setting either field in another order would change the bytes that are
  // signed.
  request.OwnerSignature = cspwire::ByteString::Null();
  base::Result<base::SecureBytes> message = signMessage(kOwnedChallengeLabel, request);
  if (!message) return refused();
  base::Result<primitives::Ed25519Signature> signature =
      primitives::Ed25519Sign(private_key, *message);
  if (!signature) return refused();
  request.OwnerSignature = cspwire::ByteString(base::ByteSpan(*signature));
  // Adding the two owner fields makes the earlier encoding stale, so the request is encoded again,
  // and request and bytes are replaced together to keep them in step. The payload is not touched,
  // so the comparison in ExecuteRecord still has the same payload to match.
  base::Result<base::Bytes> encoded = EncodeRequest(request);
  if (!encoded) return refused();
  prepared.replaceRequest(std::move(request), std::move(*encoded));
  return base::Ok();
}

base::Result<PreparedChallenge> PrepareOwnedChallenge(
    const Client& client, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID public_id, base::ByteSpan private_key, const Binding& owner) {
  const auto refused = [] { return base::Fail(ErrPublicIdentityChallengeOwnership); };
  // The owner must be the identity the challenge is for, and the key must be its key: the last 32
  // bytes of the private key are compared with the binding's identity key. Both sizes are tested
  // first, which keeps subspan(32) in range and the compared lengths equal.
  if (!owner.Validate() || owner.Realm != realm || owner.PublicID != public_id ||
      private_key.size() != 64 || owner.IdentityKey.size() != 32 ||
      !base::ConstantTimeEqual(owner.IdentityKey, private_key.subspan(32))) {
    return refused();
  }
  TW_ASSIGN_OR_RETURN(PreparedChallenge prepared,
                      PrepareChallenge(client, realm, action, public_id));
  base::Result<base::SecureBytes> owner_binding = Encode(owner);
  // A challenge that could not be signed is dropped here, so the caller never receives an unsigned
  // one in place of an owned one.
  if (!owner_binding || !signOwnedChallenge(*prepared.request, *owner_binding, private_key)) {
    return refused();
  }
  return prepared;
}

Task<base::Result<IdentityChallenge>> ExecuteChallenge(const Client& client,
                                                       const base::Context& ctx,
                                                       const PreparedChallenge& prepared) {
  const auto unavailable = [] { return base::Fail(ErrPublicIdentityChallenge); };
  base::Result<ServiceResponseBody> body = co_await ExecuteRecord(
      client, ctx, prepared.request, kOpChallenge, prepared.challenge, ErrPublicIdentityChallenge);
  if (!body || body->Status != kStatusOK) co_return unavailable();
  ChallengeRequest asked;
  IdentityChallenge challenge;
  // What was asked is decoded from the request itself, and the challenge must repeat its realm,
  // action and public identifier. The challenge is also tied to the response that carried it,
  // through the same audience and a validity check at the response's issue time.
  if (!cspwire::UnmarshalExact(prepared.request->request().Payload, asked) ||
      !cspwire::UnmarshalExact(body->Result, challenge) ||
      !challenge.ValidateAtIssue(body->IssuedAtMS) || challenge.Audience != body->Audience ||
      challenge.Realm != asked.Realm || challenge.Action != asked.Action ||
      challenge.PublicID != asked.PublicID) {
    co_return unavailable();
  }
  co_return challenge;
}

// ---- commit --------------------------------------------------------------------------------

base::Result<PreparedCommit> PrepareCommit(const Client& client, const SignedClaim& claim) {
  TW_ASSIGN_OR_RETURN(PreparedRequestPtr request,
                      PrepareRecord(client, kCommit, claim, ErrPublicIdentityCommit));
  // The claim is kept with the request, since ExecuteCommit needs it twice: to check the request's
  // payload and to compare the committed binding.
  return PreparedCommit{std::move(request), claim};
}

Task<base::Result<Binding>> ExecuteCommit(const Client& client, const base::Context& ctx,
                                          const PreparedCommit& prepared) {
  co_return co_await executeCommitBinding(client, ctx, prepared);
}

Task<base::Result<VerifiedIdentityBinding>> ExecuteCommitVerified(const Client& client,
                                                                  const base::Context& ctx,
                                                                  const PreparedCommit& prepared) {
  base::Result<Binding> committed = co_await executeCommitBinding(client, ctx, prepared);
  if (!committed) co_return base::Fail(committed.error());
  // Reached only after the answer matched the claim; the request is read after the exchange, so
  // the record takes the clock marks the request holds by then.
  co_return verifiedIdentityBinding(client, prepared.request.get(), kCommit, *committed);
}

// ---- lookup --------------------------------------------------------------------------------

base::Result<PreparedLookup> PrepareLookup(const Client& client, const SignedLookup& lookup) {
  TW_ASSIGN_OR_RETURN(PreparedRequestPtr request,
                      PrepareRecord(client, kLookup, lookup, ErrPublicIdentityLookup));
  return PreparedLookup{std::move(request), lookup};
}

Task<base::Result<Binding>> ExecuteLookup(const Client& client, const base::Context& ctx,
                                          const PreparedLookup& prepared) {
  co_return co_await executeLookupBinding(client, ctx, prepared);
}

Task<base::Result<VerifiedIdentityBinding>> ExecuteLookupVerified(const Client& client,
                                                                  const base::Context& ctx,
                                                                  const PreparedLookup& prepared) {
  base::Result<Binding> target = co_await executeLookupBinding(client, ctx, prepared);
  if (!target) co_return base::Fail(target.error());
  co_return verifiedIdentityBinding(client, prepared.request.get(), kLookup, *target);
}

Task<base::Result<VerifiedLookupBindings>> ExecuteLookupVerifiedPair(
    const Client& client, const base::Context& ctx, const PreparedLookup& prepared) {
  base::Result<Binding> target = co_await executeLookupBinding(client, ctx, prepared);
  if (!target) co_return base::Fail(target.error());
  // The requester's binding comes from the signed lookup, not from the answer, whose result holds
  // just the target. It is recorded only after the target was confirmed, and both records are
  // drawn from the same request; if either fails, the caller gets neither.
  base::Result<VerifiedIdentityBinding> requester =
      verifiedIdentityBinding(client, prepared.request.get(), kLookup, prepared.lookup.Requester);
  if (!requester) co_return base::Fail(requester.error());
  base::Result<VerifiedIdentityBinding> confirmed =
      verifiedIdentityBinding(client, prepared.request.get(), kLookup, *target);
  if (!confirmed) co_return base::Fail(confirmed.error());
  co_return VerifiedLookupBindings{std::move(*requester), std::move(*confirmed)};
}

// ---- verified bindings ---------------------------------------------------------------------

bool VerifiedIdentityBinding::Matches(const Binding& expected) const {
  // A null `verifiedClient` means verifiedIdentityBinding did not fill this record. Time plays no
  // part here; RequireFreshIdentityBindingAt judges that.
  return verifiedClient != nullptr && verifiedBinding.Equal(expected) &&
         (verifiedOperation == kCommit || verifiedOperation == kLookup);
}

base::Result<VerifiedIdentityBinding> verifiedIdentityBinding(const Client& client,
                                                              const PreparedRequest* prepared,
                                                              std::string_view operation,
                                                              const Binding& binding) {
  // Ownership is compared by the client's address, so a request prepared by one client cannot
  // vouch for a binding under another, even one set up alike.
  if (!prepared || prepared->owner() != &client || (operation != kCommit && operation != kLookup)) {
    return base::Fail(ErrVerifiedIdentityBinding);
  }
  VerifiedIdentityBinding v;
  bool ok = false;
  // All request values are taken in a single readState call, so the record is not pieced together
  // from separate reads. `ok` stays false when the callback returns early, and the partly built
  // record is then discarded.
  prepared->readState([&](const ServiceRequest& request, base::ByteSpan encoded, int64_t deadline,
                          int64_t continuous_high_water, WallTime wall_high_water) {
    // The 32-byte check must come before the copy into `verifiedRequestID` below. Negative
    // continuous values and an unset wall time are refused, so a finished record holds usable time
    // limits.
    if (request.Operation != operation || request.RequestID.size() != 32 || encoded.empty() ||
        deadline < 0 || continuous_high_water < 0 || !Set(wall_high_water)) {
      return;
    }
    v.verifiedClient = &client;
    v.verifiedBinding = binding;
    v.verifiedOperation = std::string(operation);
    // The hash covers the encoded request, so the record identifies the exact bytes without
    // holding on to them.
    v.verifiedRequestSHA256 = primitives::Sha256(encoded);
    std::copy(request.RequestID.begin(), request.RequestID.end(), v.verifiedRequestID.begin());
    v.verifiedRequestExpiresAtMS = request.ExpiresAtMS;
    v.verifiedContinuousDeadline = deadline;
    v.verifiedReceiptWallHighWater = wall_high_water;
    v.verifiedReceiptContinuousHighWater = continuous_high_water;
    ok = true;
  });
  if (!ok) return base::Fail(ErrVerifiedIdentityBinding);
  return v;
}

base::Status RequireFreshIdentityBindingAt(const Client& client, WallTime now, int64_t c,
                                           const VerifiedIdentityBinding& v,
                                           const Binding& expected) {
  const auto stale = [] { return base::Fail(ErrVerifiedIdentityBinding); };
  // The client is compared by address again, so the record is good only with the client that
  // produced it, and that client must still exist.
  if (v.verifiedClient != &client || !v.Matches(expected)) return stale();
  if (base::AllZero(v.verifiedRequestSHA256) || base::AllZero(v.verifiedRequestID) ||
      v.verifiedRequestExpiresAtMS == 0) {
    return stale();
  }
  // The record's own window must make sense first: 0 <= high water <= deadline. Otherwise no
  // reading could fall inside it.
  if (v.verifiedReceiptContinuousHighWater < 0 ||
      v.verifiedReceiptContinuousHighWater > v.verifiedContinuousDeadline) {
    return stale();
  }
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!now_ms) return stale();
  // Both ends are included. With a high water of 100 and a deadline of 500, readings from 100 to
  // 500 pass, 99 is stale because the clock went backwards, and 501 is stale because the time ran
  // out.
  if (c < 0 || c < v.verifiedReceiptContinuousHighWater || c > v.verifiedContinuousDeadline) {
    return stale();
  }
  // The wall clock may be adjusted, so a step back of up to kWallStepBackLimit from the high water
  // is tolerated and a larger one is not. A later `now` gives a negative difference and passes;
  // going forward is bounded by the expiry check below.
  if (!Set(v.verifiedReceiptWallHighWater) ||
      v.verifiedReceiptWallHighWater - now > kWallStepBackLimit) {
    return stale();
  }
  // The expiry millisecond itself still counts as fresh: with an expiry of 1000, a time of 1000
  // passes and 1001 is stale.
  if (v.verifiedRequestExpiresAtMS < *now_ms) return stale();
  return base::Ok();
}

base::Status RequireCurrentIdentityBinding(const Client& client, const VerifiedIdentityBinding& v,
                                           const Binding& expected) {
  const auto stale = [] { return base::Fail(ErrVerifiedIdentityBinding); };
  if (!client.continuousClock()) return stale();
  // One wall reading serves the freshness check, the bundle load and the currency check, so all
  // three judge the same moment.
  const WallTime now = client.wallNow();
  base::Result<int64_t> c = client.continuousClock()->Now();
  // The record is tested against the clocks before trust is loaded, so a stale one costs no load.
  // A continuous clock that fails to read counts as stale.
  if (!c || !RequireFreshIdentityBindingAt(client, now, *c, v, expected)) return stale();
  // Freshness alone is not enough: the client must also be able to load a trust bundle and find it
  // current at this time, so withdrawn trust ends the use of a record that has not yet expired.
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(now);
  if (!bundle || !client.requireCurrentBundle(*bundle, now)) return stale();
  return base::Ok();
}

}  // namespace cspregistryv2
