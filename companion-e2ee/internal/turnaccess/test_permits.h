#ifndef COMPANION_E2EE_INTERNAL_TURNACCESS_TEST_PERMITS_H_
#define COMPANION_E2EE_INTERNAL_TURNACCESS_TEST_PERMITS_H_

// A controller (the link program's agent) and a target (a Companion) with fixed keys, and the
// permit each step of media admission produces, for the tests of everything that carries them.

#include <functional>
#include <string>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"

namespace turnaccess::testing {

struct Parties {
  Parties();
  primitives::Ed25519KeyPair controller_key;
  primitives::Ed25519KeyPair target_key;
  primitives::Ed25519KeyPair stranger_key;
  cspidentity::Binding controller;
  cspidentity::Binding target;

  // A request issued at `now` for 300 s with the controller as participant.
  PermitRequest Request(continuous::WallTime now, const std::string& audience,
                        const Bytes32& binding) const;
  // The body the target would sign for `request`; the test may change it before Sign.
  SessionPermitBody Body(continuous::WallTime now, const PermitRequest& request) const;
  // The encoded permit, signed with the target's key (or `signer` when given).
  base::Bytes Sign(const SessionPermitBody& body, const primitives::Ed25519KeyPair* signer = nullptr) const;
  // The whole road: request, permit, the controller's session request; with the grant admitted.
  base::Bytes SessionRequestFor(continuous::WallTime now, const std::string& audience,
                                const Bytes32& binding, Grant* grant = nullptr) const;
};

}  // namespace turnaccess::testing

#endif  // COMPANION_E2EE_INTERNAL_TURNACCESS_TEST_PERMITS_H_
