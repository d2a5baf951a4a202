#ifndef TESTING_COMPANION_TEST_COMPANION_H_
#define TESTING_COMPANION_TEST_COMPANION_H_

// A Companion for tests: the peer that the agent's protocol runs talk to. It is built from the
// protocol's definition and the Noise layer alone, never from the agent's code, and checks
// everything the agent sends as a real Companion would.
//
//   companion::TestCompanion peer(companion::CompanionIdentity{}, random);
//   auto join = peer.BeginJoin({.now_ms = now});
//   std::thread t([&] { status = companion::ServeJoin(*join, reader, writer); });
//
// Tests that drive the messages one at a time call the Accept steps of CompanionJoin directly.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "base/result.h"
#include "testing/companion/companion_join.h"
#include "testing/companion/join_options.h"

namespace companion {

class TestCompanion {
 public:
  // Ephemeral keys, offer IDs and nonces come from `random`, which must outlive every join.
  TestCompanion(CompanionIdentity identity, base::RandomSource& random);
  TestCompanion(const TestCompanion&) = delete;
  TestCompanion& operator=(const TestCompanion&) = delete;

  const CompanionIdentity& identity() const { return identity_; }
  const primitives::Ed25519PublicKey& PublicKey() const { return keys_.public_key; }
  // SHA-256 over the fingerprint label, 0x00 and the identity key.
  std::array<uint8_t, 32> Fingerprint() const;

  std::unique_ptr<CompanionJoin> BeginJoin(JoinOptions options) const;

 private:
  CompanionIdentity identity_;
  primitives::Ed25519KeyPair keys_;
  base::RandomSource* random_;
};

// Runs the Companion's side of a whole join over a stream: intent (0x01) in, offer (0x02) out,
// message 1 (0x10) in, message 2 (0x11) out, then the five confirmations in frames of kind 0x20.
// The join keeps its keys and transport afterwards.
base::Status ServeJoin(CompanionJoin& join, base::Reader& reader, base::Writer& writer);

}  // namespace companion

#endif  // TESTING_COMPANION_TEST_COMPANION_H_
