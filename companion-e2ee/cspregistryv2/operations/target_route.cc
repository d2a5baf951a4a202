/*
 * Validates target routes and lookups, and decodes them from signed publications and service
 * requests. Decoding runs the record's own Validate() and adds what depends on the context: the
 * audience, the revision step and the signature. A publication is verified with the identity key
 * inside its own route, so success shows that the holder of that key signed it; whether the
 * Registry still holds the expected revision is not decided here.
 */
#include "companion-e2ee/cspregistryv2/operations/target_route.h"

#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

namespace {

bool IsTargetKind(const cspidentity::Binding& b) {
  return b.Kind == cspidentity::kKindCompanion || b.Kind == cspidentity::kKindMobile;
}

// Also bounds PreparedAtMS, so a route with either field left at its default of 0 is rejected.
bool IsRevision(uint64_t value) { return value >= 1 && value <= continuous::kMaxUnixMS; }

}  // namespace

base::Status TargetRoute::Validate() const {
  const bool node_key = !SecurityRelay.NodeKeySHA256.empty();
  if (Domain != kTargetRouteDomain || !Target.Validate() || !IsTargetKind(Target) ||
      !cspconnectioninfo::validChannel(Channel) ||
      !SecurityRelay.validate(Channel, cspconnectioninfo::kServiceRelayFrame) ||
      MediaRelay.Status != kMediaRelayUnavailable || !MediaRelay.Address.empty() ||
      !IsRevision(Revision) || !IsRevision(PreparedAtMS) ||
      SecurityNodeStatement.size() > kMaxSecurityNodeStatementSize ||
      (!SecurityNodeStatement.empty() && !node_key)) {
    return base::Fail(ErrTargetRoute);
  }
  return base::Ok();
}

base::Status TargetRouteLookup::Validate() const {
  if (Domain != kTargetRouteLookupDomain || !Realm.Validate() || !PublicID.Validate() ||
      !cspconnectioninfo::validChannel(Channel)) {
    return base::Fail(ErrTargetRouteLookup);
  }
  if (Owner) {
    const cspidentity::Binding& target = Owner->Target;
    // The proof must agree with the lookup's own Realm and PublicID, or a valid proof for one
    // target could accompany a lookup of another.
    if (!Owner->Requester.Equal(target) || target.Realm != Realm || target.PublicID != PublicID ||
        !IsTargetKind(target) || !VerifyLookup(Owner->Challenge.Audience, *Owner)) {
      return base::Fail(ErrTargetRouteOwnerLookup);
    }
  }
  return base::Ok();
}

base::Result<targetRoutePublicationBody> decodeTargetRoutePublication(base::ByteSpan bytes,
                                                                      std::string_view realm) {
  SignedTargetRoutePublication publication;
  targetRoutePublicationBody body;
  // The order matters: each decode fills the object that later operands read. The cap on
  // ExpectedRevision keeps the addition within the revision range; with 4 expected, the route must
  // have revision 5.
  if (!IsRealm(realm) || !DecodeBounded(bytes, 1, kMaxTargetRoutePublicationSize, publication) ||
      publication.Signature.size() != kSignatureSize ||
      !cspwire::UnmarshalExact(publication.Body, body) ||
      body.Domain != kTargetRoutePublicationDomain || body.Audience != realm ||
      !body.Route.Validate() || body.ExpectedRevision > continuous::kMaxUnixMS - 1 ||
      !body.Route.SecurityNodeStatement.empty() ||
      body.Route.Revision != body.ExpectedRevision + 1) {
    return base::Fail(ErrTargetRoutePublication);
  }
  // Comes last because the key is taken from the decoded and validated route.
  if (!cspwire::VerifyEnvelope(publication, kTargetRoutePublicationDomain,
                               body.Route.Target.IdentityKey)) {
    return base::Fail(ErrTargetRouteSignature);
  }
  return body;
}

base::Result<TargetRouteLookup> decodeTargetRouteLookup(const ServiceRequest& request) {
  TargetRouteLookup lookup;
  if (!cspwire::UnmarshalExact(request.Payload, lookup) || !lookup.Validate() ||
      (lookup.Owner && !VerifyLookup(request.Audience, *lookup.Owner))) {
    return base::Fail(ErrTargetRouteLookup);
  }
  return lookup;
}

}  // namespace cspregistryv2
