#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_FILESYSTEM_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_FILESYSTEM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/writefs/conditions.h"
#include "stream-tools/internal/writefs/stage.h"

namespace writefs {

// Told the name of each step of a move, for the file service's development trace; the roots here
// report no steps.
using MoveTrace = std::function<void(std::string_view step)>;
inline constexpr base::ContextKey<MoveTrace> kDevelopmentMoveTraceKey{"writefs move trace"};

// Anything that can begin a staged write; the write transactions run on it.
class Target {
 public:
  virtual ~Target() = default;
  virtual base::Result<std::shared_ptr<Stage>> Begin(const base::Context& ctx,
                                                     std::string_view path,
                                                     const Conditions& conditions) = 0;
};

// A writable share root. Every write either creates a name that must not exist yet or replaces
// an entry that must still carry the version token the caller saw; paths name entries below the
// root (never the root itself).
class Filesystem : public Target {
 public:
  // The recorded clean-up failures of staged writes, one text each.
  virtual std::vector<std::string> CleanupWarnings() = 0;
  virtual base::Status Close() = 0;
  // Creates a directory (mode 0700 before the process's mask); an existing name is ErrConflict.
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view path) = 0;
  // Moves `from` (which must carry `source_version`) to `to` under `conditions`.
  virtual base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                            std::string_view source_version, const Conditions& conditions) = 0;
  // Removes a file or a bounded directory tree whose root carries `version`.
  virtual base::Status Remove(const base::Context& ctx, std::string_view path,
                              std::string_view version) = 0;
  virtual base::Result<std::string> RootVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Version(const base::Context& ctx, std::string_view path) = 0;
};

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_FILESYSTEM_H_
