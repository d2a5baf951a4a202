#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_

// The digests that tie one post-Join ticket issue to the trust and the capability record it was
// authorised under, so that a change to either between authorisation and signing is noticed.

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspregistryv2/server/state.h"

namespace cspregistryv2 {

inline constexpr std::string_view kPostJoinRecordIdentityDomain =
    "TW post-Join Registry record identity v1";
inline constexpr std::string_view kPostJoinVerifiedRecordDomain =
    "TW post-Join Registry verified record projection v1";
inline constexpr std::string_view kPostJoinCurrentTrustDomain =
    "TW post-Join Registry current trust projection v1";

using PostJoinDigest = std::array<uint8_t, 32>;

// Over the Relay trust, both endpoint sets and the bound security node, when one is bound.
base::Result<PostJoinDigest> postJoinCurrentTrustDigest(const State& state);
// Over the record without its attempts and retention: what a verified capability determines.
base::Result<PostJoinDigest> postJoinVerifiedRecordDigest(const PostJoinCapabilityRecord& record);
// Over the record as `state` stores it for the record's key; none when it stores none.
std::optional<PostJoinDigest> postJoinRecordIdentity(const State& state,
                                                     const PostJoinCapabilityRecord& record);

inline const base::Error& ErrVerifiedPostJoinAuthority =
    base::Sentinel("verified post-Join capability authority rejected");
inline const base::Error& ErrVerifiedPostJoinRecordProjection =
    base::Sentinel("verified post-Join record projection rejected");
inline const base::Error& ErrVerifiedPostJoinAuthorityUnavailable =
    base::Sentinel("verified post-Join capability authority unavailable");
inline const base::Error& ErrPostJoinCurrentAuthority =
    base::Sentinel("post-Join current authority rejected");
inline const base::Error& ErrPostJoinCurrentRecord =
    base::Sentinel("post-Join current capability record rejected");
inline const base::Error& ErrPostJoinCurrentServiceAuthority =
    base::Sentinel("post-Join current service authority rejected");
inline const base::Error& ErrPostJoinCurrentTrustProjection =
    base::Sentinel("post-Join current trust projection rejected");
inline const base::Error& ErrPostJoinAuthorityNotCurrent =
    base::Sentinel("post-Join current authority no longer current");
inline const base::Error& ErrPostJoinCurrentTrustChanged =
    base::Sentinel("post-Join current trust changed");
inline const base::Error& ErrPostJoinRecordChanged =
    base::Sentinel("post-Join capability record changed");
inline const base::Error& ErrPostJoinIssueAuthority =
    base::Sentinel("post-Join issue authority rejected");

// What one verified capability permits, handed exactly once from its verification to the issue
// it was verified for: a second use, or one after a failed first, finds nothing.
class verifiedPostJoinCapabilityAuthority {
 public:
  struct Taken {
    csppostjoin::ArtifactServiceAuthority authority;
    PostJoinDigest capabilitySHA256{};
    PostJoinDigest companionSHA256{};
    PostJoinDigest recordSHA256{};
  };

  verifiedPostJoinCapabilityAuthority() = default;
  verifiedPostJoinCapabilityAuthority(const verifiedPostJoinCapabilityAuthority&) = delete;
  verifiedPostJoinCapabilityAuthority& operator=(const verifiedPostJoinCapabilityAuthority&) =
      delete;
  ~verifiedPostJoinCapabilityAuthority();

 private:
  friend base::Result<std::unique_ptr<verifiedPostJoinCapabilityAuthority>>
  verifyPostJoinCapabilityAuthority(const csppostjoin::RegistryVerifiedCapability& capability,
                                    const PostJoinDigest& companion_sha256);
  friend base::Result<Taken> consumeVerifiedPostJoinCapabilityAuthority(
      verifiedPostJoinCapabilityAuthority* holder);

  void WipeLocked();

  std::mutex mu_;
  Taken held_;
  bool sealed_ = false;
  bool consumed_ = false;
};

// The Registry key an issue signs under, tied to one state generation, one trust digest and
// one stored record; it stays good only while all three are unchanged.
struct postJoinCurrentAuthority {
  uint64_t stateGeneration = 0;
  PostJoinDigest trustSHA256{};
  PostJoinDigest recordIdentity{};
  csppostjoin::ArtifactServiceAuthority authority;
  PostJoinDigest registryKeyID{};
  PostJoinDigest registryPublic{};
  bool sealed = false;

  base::Status requireCurrent(const State& state, const PostJoinCapabilityRecord* record) const;
};

// Seals what `capability` permits together with the digest of the record it makes.
base::Result<std::unique_ptr<verifiedPostJoinCapabilityAuthority>>
verifyPostJoinCapabilityAuthority(const csppostjoin::RegistryVerifiedCapability& capability,
                                  const PostJoinDigest& companion_sha256);
// Takes the holder's contents once and wipes them in the holder.
base::Result<verifiedPostJoinCapabilityAuthority::Taken> consumeVerifiedPostJoinCapabilityAuthority(
    verifiedPostJoinCapabilityAuthority* holder);
// Binds the holder's authority to `record` as `state` stores it and to the state's trust.
base::Result<postJoinCurrentAuthority> bindPostJoinCurrentAuthority(
    const PostJoinCapabilityRecord& record, verifiedPostJoinCapabilityAuthority* holder,
    const State& state);
// The Registry key ID a ticket for `record` may be signed under in `state`.
base::Result<PostJoinDigest> authorizePostJoinCapabilityForIssue(
    const PostJoinCapabilityRecord& record,
    const csppostjoin::RegistryVerifiedCapability& capability, const State& state,
    const PostJoinDigest& companion_sha256);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_
