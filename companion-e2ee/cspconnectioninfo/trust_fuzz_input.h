#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_TRUST_FUZZ_INPUT_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_TRUST_FUZZ_INPUT_H_

#include <cstdint>

#include "companion-e2ee/cspwire/cbor.h"

namespace cspconnectioninfo {

// The carried material of a Registry bootstrap in one record, so that the fuzzer and its seed
// corpus can hand over several byte strings at once.
struct TrustFuzzInput {
  cspwire::ByteString Profile;
  cspwire::ByteString Manifest;
  cspwire::ByteString Update;
  cspwire::ByteString EndpointID;
  cspwire::ByteString NodeStatement;
  uint64_t AtMS = 0;

  using T = TrustFuzzInput;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Profile", &T::Profile),
      cspwire::Field(2, "Manifest", &T::Manifest),
      cspwire::Field(3, "Update", &T::Update),
      cspwire::Field(4, "EndpointID", &T::EndpointID),
      cspwire::Field(5, "NodeStatement", &T::NodeStatement),
      cspwire::Field(6, "AtMS", &T::AtMS),
  };
};

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_TRUST_FUZZ_INPUT_H_
