/*
 * Turns the encoded trust profile of a build into root keys that callers can use at a given time.
 * Bytes enter through ParseArtifactTrustProfile, which checks size, exact decoding and the
 * profile-level fields, or through decodeArtifactProfileToken, which stops after size and
 * decoding. Both yield a holder of the bytes, and its queries decode them again. Roots are judged
 * only once a query supplies a time: rootForProduct picks one by audience from a decoded profile,
 * and ReleasePublicKeysAt gathers keys across audiences. Both depend on validateAt, which
 * recomputes each key identifier through ArtifactRootKeyID.
 */
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"

#include <algorithm>
#include <set>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

bool ValidRealm(const std::string& text) { return cspidentity::Realm(text).Validate().has_value(); }

// Counts the roots but does not look inside them, so a parse needs no clock. rootForProduct
// repeats this check because its profile may have been filled in by hand or decoded without it.
bool ProfileFieldsHold(const ArtifactTrustProfile& p) {
  return p.Domain == kArtifactTrustProfileDomain && p.Version == 1 &&
         validProductRole(p.ProductRole) && validChannel(p.Channel) &&
         p.ArtifactBuildID.size() == 32 && p.Roots.size() >= 1 &&
         p.Roots.size() <= kMaxArtifactRoots;
}

base::Result<ArtifactTrustProfile> DecodeToken(base::ByteSpan bytes) {
  ArtifactTrustProfile profile;
  if (bytes.empty() || bytes.size() > kMaxArtifactProfileSize ||
      !cspwire::UnmarshalExact(bytes, profile)) {
    return base::Fail(ErrArtifactProfileToken);
  }
  return profile;
}

}  // namespace

bool validProductRole(std::string_view role) {
  return role == kRoleLink || role == kRoleRelay || role == kRoleMobile || role == kRoleDesktop ||
         role == kRoleCompanion;
}

bool discoveryRole(std::string_view role) {
  return role == kRoleLink || role == kRoleMobile || role == kRoleDesktop;
}

base::Result<std::array<uint8_t, 32>> ArtifactRootKeyID(std::string_view audience,
                                                        uint64_t root_epoch,
                                                        base::ByteSpan public_key) {
  if (!ValidRealm(std::string(audience)) || root_epoch < 1 || root_epoch > continuous::kMaxUnixMS ||
      public_key.size() != 32) {
    return base::Fail(ErrArtifactUpdateRoot);
  }
  // The head announces three items, so exactly three must follow, in this order; any change here
  // changes every key identifier. For "tw-test", epoch 1 and a 32-byte key the array takes 1 + 8 +
  // 1 + 34 = 44 bytes.
  base::Bytes items;
  cspwire::BufferSink sink{items};
  cspwire::Encoder<cspwire::BufferSink> encoder(sink);
  encoder.Head(cspwire::Major::kArray, 3);
  encoder.Text(audience);
  encoder.Head(cspwire::Major::kUnsigned, root_epoch);
  encoder.Bytes(public_key);
  if (encoder.failed()) return base::Fail(cspwire::ErrCborEncode);
  // The labelled input wipes itself.
  return primitives::Sha256(cspwire::LabeledInput(kArtifactRootKeyIDLabel, items));
}

base::Status ArtifactRootEntry::validateAt(uint64_t t_ms) const {
  if (Domain != kArtifactRootDomain || !ValidRealm(Audience) || RootEpoch < 1 ||
      RootEpoch > continuous::kMaxUnixMS || RootKeyID.size() != 32 || PublicKey.size() != 32 ||
      NotBeforeMS > continuous::kMaxUnixMS || NotAfterMS > continuous::kMaxUnixMS ||
      NotBeforeMS >= NotAfterMS || t_ms < NotBeforeMS || t_ms > NotAfterMS) {
    return base::Fail(ErrArtifactUpdateRoot);
  }
  // Ties the key to its audience and epoch: altering any of the three without a matching RootKeyID
  // fails here. A failure inside ArtifactRootKeyID is reported as the same key identifier error.
  auto computed = ArtifactRootKeyID(Audience, RootEpoch, PublicKey);
  if (!computed || !base::ConstantTimeEqual(*computed, RootKeyID)) {
    return base::Fail(ErrArtifactUpdateRootKeyID);
  }
  return base::Ok();
}

base::Result<ArtifactRootEntry> ArtifactTrustProfile::rootForProduct(
    std::string_view audience, uint64_t t_ms, std::string_view expected_role) const {
  if (!ProfileFieldsHold(*this) || ProductRole != expected_role) {
    return base::Fail(ErrArtifactProfile);
  }
  std::set<std::string, std::less<>> seen;
  const ArtifactRootEntry* match = nullptr;
  for (const ArtifactRootEntry& root : Roots) {
    if (!seen.insert(root.Audience).second || !root.validateAt(t_ms)) {
      return base::Fail(ErrArtifactProfileRoot);
    }
    // No early exit on a match, since a later root can still spoil the profile. Duplicates have
    // failed by now, so match is set at most once.
    if (root.Audience == audience) match = &root;
  }
  if (match == nullptr) return base::Fail(ErrArtifactAudienceUnavailable);
  return *match;
}

base::Result<ArtifactRootEntry> ArtifactTrustProfile::rootForRegistryDiscovery(
    std::string_view audience, uint64_t t_ms, std::string_view expected_role) const {
  // Tests the role of the profile itself; rootForProduct then requires expected_role to equal it.
  if (!discoveryRole(ProductRole)) return base::Fail(ErrArtifactDiscoveryRole);
  return rootForProduct(audience, t_ms, expected_role);
}

base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteSpan encoded) {
  if (encoded.empty() || encoded.size() > kMaxArtifactProfileSize) {
    return base::Fail(ErrArtifactProfileEncoding);
  }
  // The copy is made first and the checks read that copy, so the bytes held are the bytes checked.
  VerifiedArtifactProfile verified(encoded);
  ArtifactTrustProfile profile;
  if (!cspwire::UnmarshalExact(*verified.encoded_, profile) || !ProfileFieldsHold(profile)) {
    return base::Fail(ErrArtifactProfileEncoding);
  }
  return verified;
}

// A profile with Version 2 passes here, though ParseArtifactTrustProfile and later rootForProduct
// refuse it.
base::Result<VerifiedArtifactProfile> decodeArtifactProfileToken(base::ByteSpan encoded) {
  TW_RETURN_IF_ERROR(DecodeToken(encoded));
  return VerifiedArtifactProfile(encoded);
}

base::Result<ArtifactTrustProfile> VerifiedArtifactProfile::decode() const {
  if (!encoded_) return base::Fail(ErrArtifactProfileToken);
  return DecodeToken(*encoded_);
}

std::string VerifiedArtifactProfile::ProductRole() const {
  auto profile = decode();
  return profile ? profile->ProductRole : std::string();
}

base::Bytes VerifiedArtifactProfile::Encoded() const {
  return encoded_ ? *encoded_ : base::Bytes();
}

base::Result<std::vector<std::array<uint8_t, 32>>> VerifiedArtifactProfile::ReleasePublicKeysAt(
    uint64_t t_ms) const {
  auto profile = decode();
  // The root count is tested again because a holder from decodeArtifactProfileToken has not had it
  // checked.
  if (!profile || t_ms > continuous::kMaxUnixMS || profile->Roots.empty() ||
      profile->Roots.size() > kMaxArtifactRoots) {
    return base::Fail(ErrArtifactReleaseRootsUnavailable);
  }
  std::vector<std::array<uint8_t, 32>> keys;
  for (const ArtifactRootEntry& root : profile->Roots) {
    if (!root.validateAt(t_ms)) return base::Fail(ErrArtifactReleaseRoot);
    std::array<uint8_t, 32> key;
    // Fits exactly, because validateAt has just confirmed a PublicKey of 32 bytes.
    std::copy(root.PublicKey.begin(), root.PublicKey.end(), key.begin());
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  if (keys.empty()) return base::Fail(ErrArtifactReleaseRootsUnavailable);
  return keys;
}

}  // namespace cspconnectioninfo
