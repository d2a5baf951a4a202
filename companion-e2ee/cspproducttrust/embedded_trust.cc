/*
 * Checks the trust texts carried by a build and returns its verified profile. The channel is
 * checked first, then both texts are decoded within size limits, and the profile must match the
 * role, channel and build identifier before the full profile parser runs on the same bytes.
 */
#include "companion-e2ee/cspproducttrust/embedded_trust.h"

#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspproducttrust {

namespace {

// The length of the unpadded base64 text of `size` bytes.
size_t Base64Length(size_t size) {
  // For 32 bytes, ten full groups give 40 characters and the two left over need 3, so 43.
  size_t rest = size % 3;
  return size / 3 * 4 + (rest == 0 ? 0 : rest + 1);
}

}  // namespace

base::Result<base::SecureBytes> decode(std::string_view text, size_t max_size) {
  if (text.empty() || max_size == 0 || text.size() > Base64Length(max_size)) {
    return base::Fail(ErrEmbeddedTrustValue);
  }
  std::optional<base::Bytes> decoded = base::Base64UrlDecode(text);
  if (!decoded) return base::Fail(ErrEmbeddedTrustValue);
  base::SecureBytes out(decoded->begin(), decoded->end());
  // The plain buffer is wiped once copied, before the size check can return.
  base::Wipe(*decoded);
  if (out.empty() || out.size() > max_size) return base::Fail(ErrEmbeddedTrustValue);
  return out;
}

base::Result<cspconnectioninfo::VerifiedArtifactProfile> VerifyEmbedded(
    std::string_view profile_text, std::string_view build_id_text, std::string_view channel,
    std::string_view role) {
  if (!cspconnectioninfo::validChannel(channel)) return base::Fail(ErrEmbeddedTrustUnavailable);
  // Both decoded buffers wipe themselves on every return path.
  TW_ASSIGN_OR_RETURN(base::SecureBytes profile_bytes,
                      decode(profile_text, cspconnectioninfo::kMaxArtifactProfileSize));
  auto build_id = decode(build_id_text, 32);
  // Any decoding failure of the identifier is reported as a build identity error, unlike one of
  // the profile.
  if (!build_id || build_id->size() != 32) return base::Fail(ErrEmbeddedBuildIdentity);
  cspconnectioninfo::ArtifactTrustProfile profile;
  if (!cspwire::UnmarshalExact(profile_bytes, profile) || profile.ProductRole != role ||
      profile.Channel != channel || profile.ArtifactBuildID.size() != 32 ||
      !base::ConstantTimeEqual(profile.ArtifactBuildID, *build_id)) {
    return base::Fail(ErrEmbeddedTrust);
  }
  // Matching fields are not enough: the parser applies the profile's remaining rules, such as its
  // version.
  auto verified = cspconnectioninfo::ParseArtifactTrustProfile(profile_bytes);
  if (!verified) return base::Fail(ErrEmbeddedTrust);
  return verified;
}

}  // namespace cspproducttrust
