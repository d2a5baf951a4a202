#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_

#include <functional>
#include <string_view>

namespace readonlyfs {

// Named moments between a check and the use that relies on it. Tests install a hook to change
// the tree at exactly that moment and prove the use still refuses; without a hook a race point
// costs one relaxed atomic load.
using RacePointHook = std::function<void(std::string_view point)>;

// Installs `hook` for the whole process (an empty hook removes it). Tests only.
void SetRacePointHookForTesting(RacePointHook hook);

void ReachRacePoint(std::string_view point);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_
