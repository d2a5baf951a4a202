#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_STAGE_OBSERVER_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_STAGE_OBSERVER_H_

#include <functional>
#include <string>

#include "base/context.h"

namespace readonlyfs {

// A step of a read operation, named for the file service's diagnostics.
using Stage = std::string;

// Told that a stage begins; returns the function that ends it. The roots here report no stages.
using StageObserver = std::function<std::function<void()>(const Stage&)>;

// Where a call context carries its observer.
inline constexpr base::ContextKey<StageObserver> kStageObserverKey{"readonlyfs stage observer"};

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_STAGE_OBSERVER_H_
