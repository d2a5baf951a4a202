/*
 * Builds the byte records and callbacks a test plugs into the Companion's login. DirectRetry and
 * RelayRetry return functions that fill in a status 2 reconciliation answer from the primary
 * login, and Adopt returns one that encodes an adoption target for a committed login. The
 * callbacks own their captured arguments, so they can run long after the call that made them.
 */
#include "testing/companion/login_answers.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace companionanswers {

namespace {

using cspwire::ByteString;
using cspwire::Field;

// Not the enrolment's BindingRecord from records.h: this one describes a single identity, and its
// public ID is a 64-bit integer.
struct BindingRecord {
  std::string Domain, Realm, Kind;
  uint64_t PublicID = 0;
  std::string DisplayName;
  ByteString IdentityKey, Fingerprint;
  uint64_t Generation = 0, RegisteredAtMS = 0;
  using T = BindingRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),           Field(2, "Realm", &T::Realm),
      Field(3, "Kind", &T::Kind),               Field(4, "PublicID", &T::PublicID),
      Field(5, "DisplayName", &T::DisplayName), Field(6, "IdentityKey", &T::IdentityKey),
      Field(7, "Fingerprint", &T::Fingerprint), Field(8, "Generation", &T::Generation),
      Field(9, "RegisteredAtMS", &T::RegisteredAtMS),
  };
};

struct AdoptionTarget {
  std::string Domain;
  uint64_t Version = 0;
  ByteString CompanionBindingSHA256, AttachmentID, SupervisorChannelID, ChannelSlotID;
  uint64_t ChannelGeneration = 0;
  ByteString BootGeneration;
  std::string ApplicationEndpointID;
  uint64_t GrantVersion = 0;
  using T = AdoptionTarget;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      Field(4, "AttachmentID", &T::AttachmentID),
      Field(5, "SupervisorChannelID", &T::SupervisorChannelID),
      Field(6, "ChannelSlotID", &T::ChannelSlotID),
      Field(7, "ChannelGeneration", &T::ChannelGeneration),
      Field(8, "BootGeneration", &T::BootGeneration),
      Field(9, "ApplicationEndpointID", &T::ApplicationEndpointID),
      Field(10, "GrantVersion", &T::GrantVersion),
  };
};

// Both kinds of retry use this, so their core is built from the same four values of the primary
// login.
base::Bytes CoreOf(const companionlogin::PrimaryLogin& primary) {
  return companionpostjoin::Encode(companionpostjoin::CoreFor(
      primary.IntentID, primary.OfferID, primary.TranscriptHash, primary.FinishedSHA256));
}

}  // namespace

Status2Answer DirectRetry() {
  return [](const companionlogin::PrimaryLogin& primary, companionlogin::ReconciliationAnswer& a) {
    a.status = 2;
    a.status2_core = CoreOf(primary);
    a.direct_retry = true;
  };
}

Status2Answer RelayRetry(RetryRoute route,
                         std::function<void(companionlogin::ReconciliationAnswer&)> edit) {
  return [route = std::move(route), edit = std::move(edit)](
             const companionlogin::PrimaryLogin& primary,
             companionlogin::ReconciliationAnswer& a) {
    a.status = 2;
    a.status2_core = CoreOf(primary);
    // The hash covers the envelope's bytes, the same bytes passed to the observation and the
    // release below.
    a.retry_capability_sha256 = base::ToBytes(companionpostjoin::Sha256(route.capability_envelope));
    a.retry_waiting_observation = companionpostjoin::Encode(companionpostjoin::ObserveWaiting(
        route.capability, route.capability_envelope, 1, route.waiting_at_ms));
    // The release is built from the core and the encoded observation, so both must be filled in
    // first.
    a.retry_release = route.signer->SignRelease(companionpostjoin::ReleaseFor(
        route.capability, route.capability_envelope, a.status2_core, a.retry_waiting_observation,
        route.issued_at_ms, route.expires_at_ms));
    a.direct_retry = false;
    // The edit comes last, after signing. A test can change a field and leave the release as it
    // was signed, which gives an answer whose parts disagree.
    if (edit) edit(a);
  };
}

base::Bytes CompanionBindingRecord(const companion::CompanionIdentity& identity,
                                   base::ByteSpan identity_key, base::ByteSpan fingerprint) {
  BindingRecord b;
  b.Domain = "TW public identity binding v1";
  b.Realm = identity.Realm;
  b.Kind = "companion";
  // The text must begin with a decimal number. std::stoull throws when there are no digits or the
  // value does not fit.
  b.PublicID = std::stoull(identity.PublicID);
  b.DisplayName = identity.DisplayName;
  b.IdentityKey = identity_key;
  b.Fingerprint = fingerprint;
  b.Generation = identity.Generation;
  b.RegisteredAtMS = identity.RegisteredAtMS;
  return companionpostjoin::Encode(b);
}

std::function<base::Bytes(const companionlogin::CommittedLogin&)> Adopt(AdoptedApplication app) {
  return [app = std::move(app)](const companionlogin::CommittedLogin& login) {
    AdoptionTarget t;
    t.Domain = "TW Link Application adoption target v1";
    t.Version = 1;
    t.CompanionBindingSHA256 = primitives::Sha256(app.companion_binding);
    base::Bytes attachment = login.AttachmentID;
    uint64_t generation = login.ChannelGeneration;
    // The edit works on local copies of the generation and the attachment, so a test can make the
    // target differ from the login without changing the login itself.
    if (app.edit) app.edit(generation, attachment);
    t.AttachmentID = attachment;
    const auto supervisor =
        primitives::Sha256(cspwire::LabeledInput("TW supervisor login channel id v1", login.ChannelID));
    // Keeps the first 16 of the hash's 32 bytes. The label makes this ID differ from the login's
    // own ChannelID, from which it is derived.
    t.SupervisorChannelID = base::ByteSpan(supervisor).first(16);
    t.ChannelSlotID = login.ChannelSlotID;
    t.ChannelGeneration = generation;
    t.BootGeneration = app.boot_generation;
    t.ApplicationEndpointID = app.endpoint_id;
    t.GrantVersion = app.grant_version;
    return companionpostjoin::Encode(t);
  };
}

}  // namespace companionanswers
