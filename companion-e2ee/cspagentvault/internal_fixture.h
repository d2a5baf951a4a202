#ifndef COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_

// Steps that the agent vault's test fixtures share; not for the tests themselves.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/test_fixture.h"
#include "testing/companion/login/login_companion.h"

namespace cspagentvault::testing::detail {

// The value of a fixture step that cannot fail unless the fixture itself is broken; aborts with
// `what` otherwise, since no test could run on.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "agent vault fixture: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// A valid binding of `companion`'s identity with another key.
inline cspidentity::Binding OtherCompanionBinding(const companionlogin::LoginCompanion& companion) {
  base::Bytes other_key(companion.PublicKey().begin(), companion.PublicKey().end());
  other_key[0] ^= 0x01;
  return csploginflow::testing::CompanionBindingOf(companion, other_key);
}

}  // namespace cspagentvault::testing::detail

#endif  // COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_
