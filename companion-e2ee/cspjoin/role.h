#ifndef COMPANION_E2EE_CSPJOIN_ROLE_H_
#define COMPANION_E2EE_CSPJOIN_ROLE_H_

#include <cstdint>

namespace cspjoin {

// The side of a join. The agent is always the Noise initiator; the Companion is the responder.
// Values outside the two are representable because they arrive from callers and are refused.
enum class Role : uint8_t {
  kAgent = 0,
  kCompanion = 1,
};

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_ROLE_H_
