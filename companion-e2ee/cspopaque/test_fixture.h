#ifndef COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_

// Valid bindings for tests, built from their records so that a test can change one field and
// re-encode.

#include <string>

#include "base/bytes.h"
#include "base/result.h"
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

// The credential secret of the registration and login tests.
inline const base::Bytes kCredential(32, 0x42);

inline base::Bytes B(base::ByteSpan bytes) { return base::ToBytes(bytes); }

template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace cspopaque::testing

#endif  // COMPANION_E2EE_CSPOPAQUE_TEST_FIXTURE_H_
