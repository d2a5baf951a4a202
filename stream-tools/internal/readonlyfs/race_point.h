#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_

#include <functional>
#include <string_view>

namespace readonlyfs {

// Named moments between a check and the use that relies on it. Tests install a hook to change
// the tree at exactly that moment and prove the use still refuses; without a hook a race point
// costs one relaxed atomic load.
// The hook is told the point's name and what it is about (a share-relative path, where one
// applies).
using RacePointHook = std::function<void(std::string_view point, std::string_view subject)>;

// Installs `hook` for the whole process (an empty hook removes it). Tests only.
void SetRacePointHookForTesting(RacePointHook hook);

void ReachRacePoint(std::string_view point, std::string_view subject = {});

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_RACE_POINT_H_
