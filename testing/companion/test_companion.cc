/*
 * Derives the test peer's keys from its identity, starts joins with them and runs a join over a
 * stream. ServeJoin reads one frame, passes its payload to the matching step of the join and
 * writes the answer before it reads again. The first error ends the run, and no answer is written
 * to the message that caused it.
 */
#include "testing/companion/test_companion.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/frame.h"
#include "companion-e2ee/cspwire/label.h"

namespace companion {

namespace {

primitives::Ed25519KeyPair KeysOf(const CompanionIdentity& identity) {
  auto keys = primitives::Ed25519KeyPairFromSeed(identity.KeySeed);
  // A 32-byte seed always gives a key pair.
  if (!keys) std::abort();
  return *keys;
}

}  // namespace

// The keys are derived from the member, since the parameter has been moved from by then. This
// relies on identity_ being declared before keys_.
TestCompanion::TestCompanion(CompanionIdentity identity, base::RandomSource& random)
    : identity_(std::move(identity)), keys_(KeysOf(identity_)), random_(&random) {}

std::array<uint8_t, 32> TestCompanion::Fingerprint() const {
  return primitives::Sha256(
      cspwire::LabeledInput(JoinLabels().identity_fingerprint, keys_.public_key));
}

std::unique_ptr<CompanionJoin> TestCompanion::BeginJoin(JoinOptions options) const {
  return std::make_unique<CompanionJoin>(identity_, keys_, std::move(options), *random_);
}

base::Status ServeJoin(CompanionJoin& join, base::Reader& reader, base::Writer& writer) {
  TW_ASSIGN_OR_RETURN(cspwire::Frame intent, cspwire::ReadExpectedFrame(&reader, 0x01));
  TW_ASSIGN_OR_RETURN(base::Bytes offer, join.AcceptIntent(intent.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x02, offer));

  TW_ASSIGN_OR_RETURN(cspwire::Frame message1, cspwire::ReadExpectedFrame(&reader, 0x10));
  TW_ASSIGN_OR_RETURN(base::Bytes message2, join.AcceptMessage1(message1.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x11, message2));

  // From here on the frames share the kind 0x20, so their order alone tells the confirmations
  // apart.
  TW_ASSIGN_OR_RETURN(cspwire::Frame agent_bind, cspwire::ReadExpectedFrame(&reader, 0x20));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bind, join.AcceptAgentBind(agent_bind.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x20, companion_bind));

  TW_ASSIGN_OR_RETURN(cspwire::Frame finished, cspwire::ReadExpectedFrame(&reader, 0x20));
  TW_ASSIGN_OR_RETURN(base::Bytes ready, join.AcceptAgentFinished(finished.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x20, ready));

  // The last message gets no answer; its check decides the result of the whole join.
  TW_ASSIGN_OR_RETURN(cspwire::Frame ack, cspwire::ReadExpectedFrame(&reader, 0x20));
  return join.AcceptAgentReadyAck(ack.Payload);
}

}  // namespace companion
