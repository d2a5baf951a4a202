/*
 * Answers true for mode 2 alone; a default gate's 0 is refused.
 */
#include "companion-e2ee/cspfeature/gate.h"

namespace cspfeature {

bool Gate::OpensLocalPackage() const { return mode == kLocalPackageMutations; }

}  // namespace cspfeature
