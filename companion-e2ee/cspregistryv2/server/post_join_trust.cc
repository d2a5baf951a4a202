#include "companion-e2ee/cspregistryv2/server/post_join_trust.h"

#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

struct RecordDigestInput {
  std::string Domain;
  PostJoinCapabilityRecord Record;

  using T = RecordDigestInput;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Record", &T::Record),
  };
};

struct TrustDigestInput {
  std::string Domain;
  RelayTrustState RelayTrust;
  cspwire::List<cspwire::ByteString> RegistryEndpointIDs;
  cspwire::List<cspwire::ByteString> RelayEndpointIDs;
  cspwire::ByteString SecurityNodeID;

  using T = TrustDigestInput;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "RelayTrust", &T::RelayTrust),
      cspwire::Field(3, "RegistryEndpointIDs", &T::RegistryEndpointIDs),
      cspwire::Field(4, "RelayEndpointIDs", &T::RelayEndpointIDs),
      cspwire::Field(5, "SecurityNodeID", &T::SecurityNodeID, cspwire::kOmitEmpty),
  };
};

template <typename T>
base::Result<PostJoinDigest> DigestOf(const T& input) {
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(input));
  PostJoinDigest digest = primitives::Sha256(encoded);
  base::Wipe(encoded);
  return digest;
}

}  // namespace

base::Result<PostJoinDigest> postJoinCurrentTrustDigest(const State& state) {
  TrustDigestInput input{std::string(kPostJoinCurrentTrustDomain), state.RelayTrust,
                         state.RegistryEndpointIDs, state.RelayEndpointIDs, {}};
  if (!base::AllZero(state.currentSecurityNodeID)) {
    input.SecurityNodeID = cspwire::ByteString(state.currentSecurityNodeID);
  }
  return DigestOf(input);
}

base::Result<PostJoinDigest> postJoinVerifiedRecordDigest(const PostJoinCapabilityRecord& record) {
  RecordDigestInput input{std::string(kPostJoinVerifiedRecordDomain), record};
  input.Record.EndpointAttempts = {};
  input.Record.ControllerAttempts = {};
  input.Record.RetainUntilMS = 0;
  return DigestOf(input);
}

std::optional<PostJoinDigest> postJoinRecordIdentity(const State& state,
                                                     const PostJoinCapabilityRecord& record) {
  auto found = findPostJoinCapability(state.PostJoinCapabilities, record.Audience,
                                      record.EnrollmentID, record.Role);
  if (!found) return std::nullopt;
  auto digest = DigestOf(RecordDigestInput{std::string(kPostJoinRecordIdentityDomain),
                                           std::move(found->record)});
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace cspregistryv2
