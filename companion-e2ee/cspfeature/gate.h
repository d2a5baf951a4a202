#ifndef COMPANION_E2EE_CSPFEATURE_GATE_H_
#define COMPANION_E2EE_CSPFEATURE_GATE_H_

#include <cstdint>

namespace cspfeature {

// How far a build may change persistent state. Only the local link package reads it today.
using MutationMode = uint8_t;

// The mode every caller that opens a local link package sets; what other modes mean is not
// settled, so nothing opens under them.
inline constexpr MutationMode kLocalPackageMutations = 2;

// The feature gate a caller hands to what it opens.
struct Gate {
  MutationMode mode = 0;

  bool OpensLocalPackage() const;
};

}  // namespace cspfeature

#endif  // COMPANION_E2EE_CSPFEATURE_GATE_H_
