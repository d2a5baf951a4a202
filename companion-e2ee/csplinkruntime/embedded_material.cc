/*
 * Turns the base64url trust texts linked into the program into verified Registry bootstrap
 * material. The texts are decoded under a size limit, the artifact profile is chosen by role, and
 * profile, manifest, bundle update and endpoint are then verified together at a given time. A time
 * client is built from that verified result. The functions ending in From take the texts as an
 * argument, while their counterparts pass in the linked ones. The last method hands an already
 * verified trust to the package's own trust store.
 */
#include "companion-e2ee/csplinkruntime/embedded_material.h"

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspproducttrust/embedded_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrMaterialUnavailable =
    base::Sentinel("Registry bootstrap material unavailable");
const base::Error& ErrMaterialRejected = base::Sentinel("Registry bootstrap material rejected");
const base::Error& ErrMobileBootstrapProfile =
    base::Sentinel("Mobile Registry bootstrap profile rejected");
const base::Error& ErrBootstrapRole = base::Sentinel("Registry time bootstrap role rejected");
const base::Error& ErrTrustStoreUnavailable = base::Sentinel("Registry trust store unavailable");

}  // namespace

base::Result<base::Bytes> decodeEmbeddedText(std::string_view text, size_t max_size) {
  // A coarse bound on the characters, applied before any decoding. A 32-byte limit admits 64
  // characters, so the 44 characters of a 33-byte value get past it and are refused by the decoder
  // as rejected, not as unavailable.
  if (text.empty() || text.size() > 2 * max_size) return base::Fail(ErrMaterialUnavailable);
  // The product trust decoder is strict (no padding, no stray characters, no trailing bits), so
  // what it accepts is the one canonical form of its bytes.
  auto decoded = cspproducttrust::decode(text, max_size);
  if (!decoded) return base::Fail(ErrMaterialRejected);
  return base::Bytes(decoded->begin(), decoded->end());
}

base::Result<embeddedDiscovery> decodeEmbeddedDiscovery(std::string_view manifest,
                                                        std::string_view bundle_update,
                                                        std::string_view endpoint) {
  embeddedDiscovery out;
  // The first failure ends the decoding, so its error is the one the caller sees even when a later
  // text is bad too.
  TW_ASSIGN_OR_RETURN(out.manifest, decodeEmbeddedText(manifest, kMaxEmbeddedEnvelopeSize));
  TW_ASSIGN_OR_RETURN(out.bundleUpdate,
                      decodeEmbeddedText(bundle_update, kMaxEmbeddedEnvelopeSize));
  // 32 is an upper limit here, not an exact length: a 31-byte endpoint decodes, and the bootstrap
  // verification has to refuse it.
  TW_ASSIGN_OR_RETURN(out.endpoint, decodeEmbeddedText(endpoint, 32));
  return out;
}

base::Result<base::Bytes> loadEmbeddedLinkProfileFrom(const embeddedTexts& texts) {
  TW_ASSIGN_OR_RETURN(
      cspconnectioninfo::VerifiedArtifactProfile profile,
      cspproducttrust::VerifyEmbedded(texts.profile, texts.buildID, texts.channel, kLinkRole));
  return profile.Encoded();
}

base::Result<base::Bytes> loadEmbeddedLinkProfile() {
  return loadEmbeddedLinkProfileFrom(linkedEmbeddedTexts());
}

base::Result<cspconnectioninfo::VerifiedRegistryTimeBootstrap>
loadEmbeddedRegistryTimeBootstrapFrom(const embeddedTexts& texts, std::string_view role,
                                      base::ByteSpan profile, continuous::WallTime at) {
  base::Bytes chosen;
  // The link branch never reads the profile argument, so a caller cannot replace the link
  // program's own profile with another.
  if (role == kLinkRole) {
    TW_ASSIGN_OR_RETURN(chosen, loadEmbeddedLinkProfileFrom(texts));
  } else if (role == kMobileRole) {
    auto mobile = cspconnectioninfo::ParseArtifactTrustProfile(profile);
    // A profile that does not parse and one that parses with another role give the same error. The
    // role test keeps a link profile from being used under the Mobile role.
    if (!mobile || mobile->ProductRole() != kMobileRole)
      return base::Fail(ErrMobileBootstrapProfile);
    // The parsed profile's own encoding goes on to the verification, not the bytes the caller
    // passed.
    chosen = mobile->Encoded();
  } else {
    return base::Fail(ErrBootstrapRole);
  }
  TW_ASSIGN_OR_RETURN(embeddedDiscovery discovery,
                      decodeEmbeddedDiscovery(texts.manifest, texts.bundleUpdate, texts.endpoint));
  return cspconnectioninfo::verifyRegistryTimeBootstrapArtifactsAt(
      chosen, discovery.manifest, discovery.bundleUpdate, discovery.endpoint, at, true);
}

base::Result<cspconnectioninfo::VerifiedRegistryTimeBootstrap> loadEmbeddedRegistryTimeBootstrap(
    std::string_view role, base::ByteSpan profile, continuous::WallTime at) {
  return loadEmbeddedRegistryTimeBootstrapFrom(linkedEmbeddedTexts(), role, profile, at);
}

base::Result<std::unique_ptr<cspregistryv2::PublicTimeClient>> newLinkRegistryTimeClientAt(
    continuous::WallTime at) {
  // An empty profile is enough, because the link role takes its profile from the linked texts.
  TW_ASSIGN_OR_RETURN(auto bootstrap, loadEmbeddedRegistryTimeBootstrap(kLinkRole, {}, at));
  return cspregistryv2::NewPublicTimeClientFromBootstrap(bootstrap);
}

base::Result<std::unique_ptr<cspregistryv2::PublicTimeClient>> NewLinkRegistryTimeClient() {
  return newLinkRegistryTimeClientAt(continuous::SystemWallClock().Now());
}

base::Result<cspregistrytrust::RegistryTrustBundle> LocalPackage::InstallVerifiedRegistryAuthority(
    const cspconnectioninfo::VerifiedTrust& trust) {
  // The store pointer is tested first, since it is dereferenced below. A missing store and a trust
  // of some other role share one error, so the message does not tell them apart.
  if (trustStore_ == nullptr ||
      (trust.ProductRole() != kLinkRole && trust.ProductRole() != kMobileRole)) {
    return base::Fail(ErrTrustStoreUnavailable);
  }
  return trustStore_->InstallVerified(trust);
}

}  // namespace csplinkruntime
