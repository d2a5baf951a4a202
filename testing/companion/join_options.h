#ifndef TESTING_COMPANION_JOIN_OPTIONS_H_
#define TESTING_COMPANION_JOIN_OPTIONS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "testing/companion/records.h"

namespace companion {

// Who the Companion is. The defaults make a valid identity.
struct CompanionIdentity {
  std::string Realm = "tarnwick.test";
  // Wire text of its public ID (the nine-digit Computer ID).
  std::string PublicID = "482913705";
  std::string DisplayName = "Test-Companion";
  uint64_t Generation = 1;
  uint64_t RegisteredAtMS = 1690000000000;
  std::array<uint8_t, 16> BootGeneration = {0xB0, 0x07, 1, 2,  3,  4,  5,  6,
                                            7,    8,    9, 10, 11, 12, 13, 14};
  // Seed of its Ed25519 identity key.
  std::array<uint8_t, 32> KeySeed = {0xC0, 0x4D, 0xA1, 0x10, 0x2E, 0x55, 0x91, 0x0F,
                                     0x33, 0x7A, 0x48, 0x69, 0x0C, 0xDE, 0x21, 0x87,
                                     0x15, 0xF2, 0x9B, 0x60, 0x04, 0xA7, 0x3C, 0xE8,
                                     0x5D, 0x72, 0x19, 0xBB, 0x46, 0x8E, 0x03, 0xCA};
};

// Where a test may change a message on its way out, after it was signed or sealed by the rules.
enum class Outgoing {
  kOfferBody,       // the offer's body bytes, after signing
  kMessage2,        // Noise message 2
  kCompanionBind,   // plaintext of the Companion's bind, before sealing
  kCompanionReady,  // plaintext of Companion ready, before sealing
};

struct JoinOptions {
  // The Companion's wall time in Unix milliseconds: the offer's acceptance time, and the time
  // against which the intent's expiry is judged.
  uint64_t now_ms = 0;
  // The grant the Companion gives; by default the one the agent asked for.
  std::optional<std::array<uint8_t, 32>> effective_grant_digest;
  // Labels and role names; a test changes one to show that the agent notices.
  JoinLabels labels;
  // Changes offer fields before the offer is signed.
  std::function<void(OfferBody&)> edit_offer;
  // Changes an outgoing message after it was built.
  std::function<void(Outgoing, base::Bytes&)> tamper;
};

}  // namespace companion

#endif  // TESTING_COMPANION_JOIN_OPTIONS_H_
