#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_FIXTURE_H_

// What the first-join tests share: the test Companion as the Companion of a trust deployment,
// and a first join's connection over the agent's end of a socket pair.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "testing/companion/join_options.h"
#include "testing/trust/deployment.h"

namespace csplinkruntime::testing {

// The identity under which the test Companion presents the Companion binding of the deployment of
// `seed`, with that deployment's Companion key.
inline companion::CompanionIdentity CompanionOf(const trust::Deployment& d, uint8_t seed) {
  companion::CompanionIdentity identity;
  identity.Realm = d.companion.Realm.text();
  identity.PublicID = d.companion.PublicID.Wire();
  identity.DisplayName = d.companion.DisplayName;
  identity.Generation = d.companion.Generation;
  identity.RegisteredAtMS = d.companion.RegisteredAtMS;
  const trust::TestKey key = trust::KeyFor(seed, trust::kCompanionKey);
  std::copy_n(key.secret.data(), identity.KeySeed.size(), identity.KeySeed.begin());
  return identity;
}

// The wire's connection, which the first join may close: closing shuts the agent's end down both
// ways, so every read and write on it ends, as on a closed network connection.
class WireConnection final : public FirstJoinConnection {
 public:
  explicit WireConnection(cspjoinruntime::testing::Wire& wire) : wire_(wire) {}

  base::IoResult Read(base::MutableByteSpan out) override { return wire_.connection().Read(out); }
  base::IoResult Write(base::ByteSpan data) override { return wire_.connection().Write(data); }
  base::Status SetDeadline(continuous::WallTime deadline) override {
    return wire_.connection().SetDeadline(deadline);
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(wire_.agent_fd(), SHUT_RDWR);
  }
  bool closed() const { return closed_; }

 private:
  cspjoinruntime::testing::Wire& wire_;
  std::atomic<bool> closed_{false};
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FIRST_JOIN_FIXTURE_H_
