#ifndef COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_

// Valid bindings for tests, built from their records so that a test can change one field and
// re-encode.

#include "companion-e2ee/cspopaque/binding.h"

namespace cspopaque::testing {

struct BindingParts {
  PartyIdentity client;
  PartyIdentity server;
  struct Context context;
};

// A valid set of records for realm "tarnwick.test".
BindingParts SampleParts();

// Encodes the parts and computes the credential identifier over them.
Binding Encode(const BindingParts& parts);

inline Binding SampleBinding() { return Encode(SampleParts()); }

}  // namespace cspopaque::testing

#endif  // COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_
