/*
 * Signs Registry records through a custody that holds the private key, which this code never
 * handles. A signing call takes the shared lock, confirms that the custody is usable and, where a
 * check applies, that the record fits this authority, then passes label and record to the custody.
 * The lock stays held until the signature is back, so closing, which takes it exclusively, cannot
 * release the custody halfway through a signing. Verifying an acknowledgement stands apart and
 * needs only the public key.
 */
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"

#include <mutex>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/registry_record_checks.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistrytrust {

namespace v2 = cspregistryv2;

base::Result<std::shared_ptr<RegistrySigningAuthority>> RegistrySigningAuthority::New(
    std::string audience, base::ByteSpan public_key, continuous::WallTime not_before,
    continuous::WallTime not_after, KeyCustody custody) {
  // The ID is derived before `audience` is moved into the object below. Equal bounds are refused
  // too, so the validity window is never empty.
  auto key_id = RegistrySigningKeyID(audience, public_key);
  if (!key_id || !IsSet(not_before) || not_after <= not_before) {
    return base::Fail(ErrSigningAuthorityConfig);
  }
  return std::shared_ptr<RegistrySigningAuthority>(new RegistrySigningAuthority(
      std::move(audience), *key_id, public_key, not_before, not_after, std::move(custody)));
}

RegistrySigningAuthority::RegistrySigningAuthority(
    std::string audience, std::array<uint8_t, 32> key_id, base::ByteSpan public_key,
    continuous::WallTime not_before, continuous::WallTime not_after, KeyCustody custody)
    : audience_(std::move(audience)),
      key_id_(key_id),
      public_key_(public_key),
      not_before_(not_before),
      not_after_(not_after),
      custody_(std::move(custody)) {}

// Requires `mu_` to be held, since it reads `closed_`. Testing `custody_.sign` here is what lets
// Sign call it without a check of its own; `alive` is asked afresh on each call.
bool RegistrySigningAuthority::Available() const {
  return !closed_ && custody_.sign && custody_.alive && custody_.alive();
}

base::Result<AuthorityMetadata> RegistrySigningAuthority::Metadata() const {
  std::shared_lock lock(mu_);
  if (!Available() || public_key_.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrSigningAuthorityUnavailable);
  }
  return AuthorityMetadata{audience_, key_id_, public_key_, not_before_, not_after_};
}

// Requires `mu_` to be held and Available() to have passed. The caller chooses `failed`, so that
// node statements report a different error from the other records.
base::Result<base::Bytes> RegistrySigningAuthority::Sign(std::string_view label,
                                                         base::ByteSpan message,
                                                         const base::Error& failed) const {
  // An empty message yields just the label and its zero byte; the custody receives the record
  // separately and joins the two.
  base::SecureBytes label_and_zero = cspwire::LabeledInput(label, {});
  auto signature = custody_.sign(label_and_zero, message);
  if (!signature || signature->size() != primitives::kEd25519SignatureSize) {
    // No part of a signature of the wrong length leaves the authority.
    if (signature) base::Wipe(*signature);
    return base::Fail(failed);
  }
  return signature;
}

base::Result<base::Bytes> RegistrySigningAuthority::SignChecked(std::string_view label,
                                                                base::ByteSpan record,
                                                                const AuthorityCheck& check) const {
  // Held across the custody call as well as the checks. A failed `check` gives the same error as a
  // dead custody, and a null one is skipped.
  std::shared_lock lock(mu_);
  if (!Available() || (check && !check())) return base::Fail(ErrSigningAuthorityUnavailable);
  return Sign(label, record, ErrSigningRequestFailed);
}

base::Result<base::Bytes> RegistrySigningAuthority::SignRegistryServiceResponse(
    base::ByteSpan request, base::ByteSpan body, bool relay_anchor) const {
  // Needs none of the authority's state, so it runs before the lock and has its own error: a
  // malformed response is rejected, while one for another audience or key finds the authority
  // unavailable.
  if (!validateRegistryServiceResponse(request, body, relay_anchor)) {
    return base::Fail(ErrSigningRequestRejected);
  }
  return SignChecked(v2::kServiceResponseDomain, body, [&] {
    return validateRegistryServiceAuthority(body, audience_, not_before_, not_after_, key_id_)
        .has_value();
  });
}

base::Result<base::Bytes> RegistrySigningAuthority::SignRegistryRelayTicket(
    base::ByteSpan body) const {
  // The ticket's form and its fit to the authority are checked in one step, so even a malformed
  // ticket is reported as an unavailable authority.
  return SignChecked(v2::kRelayTicketDomain, body, [&] {
    return validateRegistryRelayTicket(body, audience_, not_before_, not_after_, key_id_)
        .has_value();
  });
}

base::Result<base::Bytes> RegistrySigningAuthority::SignRegistryPostJoinTicket(
    base::ByteSpan body) const {
  return SignChecked(v2::kPostJoinTicketDomain, body, [&] {
    return validateRegistryPostJoinTicket(body, audience_, not_before_, not_after_, key_id_)
        .has_value();
  });
}

base::Result<base::Bytes> RegistrySigningAuthority::signJoinLookupResponse(
    base::ByteSpan body) const {
  if (body.empty()) return base::Fail(ErrSigningRequestRejected);
  return SignChecked(kLookupResponseLabel, body, nullptr);
}

base::Result<base::Bytes> RegistrySigningAuthority::SignRelayProductAcknowledgement(
    base::ByteSpan binding) const {
  // The verifier below applies the same test, so no acknowledgement is signed over a binding that
  // it would refuse.
  if (!v2::IsNonZero32(cspwire::ByteString(binding))) return base::Fail(ErrSigningRequestRejected);
  return SignChecked(kRelayProductAcknowledgementLabel, binding, nullptr);
}

base::Result<base::Bytes> RegistrySigningAuthority::SignRegistrySecurityNodeStatement(
    base::ByteSpan body) const {
  SecurityNodeStatementBody statement;
  // Validating at the statement's own NotBeforeMS keeps the current time out of this decision.
  if (!v2::DecodeBounded(body, 1, kMaxNodeStatementBodySize, statement) ||
      !statement.ValidateAt(statement.NotBeforeMS)) {
    return base::Fail(ErrNodeSigningRequestRejected);
  }
  std::shared_lock lock(mu_);
  // Both ends are inclusive: a statement may expire exactly at `not_after_`, but not 1 ms later.
  if (!Available() || statement.Audience != audience_ ||
      !base::ConstantTimeEqual(statement.RegistryKeyID, key_id_) ||
      InstantNS(statement.IssuedAtMS) < TimeNS(not_before_) ||
      InstantNS(statement.ExpiresAtMS) > TimeNS(not_after_)) {
    return base::Fail(ErrNodeSigningAuthorityUnavailable);
  }
  return Sign(kNodeStatementSignatureLabel, body, ErrNodeSigningRequestFailed);
}

void RegistrySigningAuthority::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // Set before the custody is released, so a repeated call returns early. The `close` callback
  // runs under the exclusive lock and must not call back into this object.
  closed_ = true;
  if (custody_.close) custody_.close();
}

base::Status VerifyRelayProductAcknowledgementSignature(base::ByteSpan signature,
                                                        base::ByteSpan public_key,
                                                        base::ByteSpan binding) {
  if (!v2::IsNonZero32(cspwire::ByteString(binding)) ||
      signature.size() != primitives::kEd25519SignatureSize ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrRelayProductSignatureRejected);
  }
  // Rebuilds label, zero byte and binding as the custody joined them when signing.
  base::SecureBytes message = cspwire::LabeledInput(kRelayProductAcknowledgementLabel, binding);
  if (!primitives::Ed25519Verify(public_key, message, signature)) {
    return base::Fail(ErrRelayProductSignatureRejected);
  }
  return base::Ok();
}

}  // namespace cspregistrytrust
