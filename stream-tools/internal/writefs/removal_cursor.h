#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_REMOVAL_CURSOR_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_REMOVAL_CURSOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace writefs {

// One entry during a bounded removal, reached through open directory descriptors without
// following links.
class RemovalCursor {
 public:
  virtual ~RemovalCursor() = default;
  virtual base::Result<std::unique_ptr<RemovalCursor>> Child(const base::Context& ctx,
                                                             std::string_view name) = 0;
  // At most `maximum` names; more is ErrLimit.
  virtual base::Result<std::vector<std::string>> Children(const base::Context& ctx,
                                                          int64_t maximum) = 0;
  virtual base::Status Close() = 0;
  virtual bool Directory() const = 0;
  // Validates once more and removes the entry. `modified` says children of this directory were
  // removed, so its own version has changed.
  virtual base::Status Unlink(const base::Context& ctx, bool modified) = 0;
  // Fails unless the entry is still the one the cursor was made for, reached the same way.
  virtual base::Status Validate(const base::Context& ctx, bool modified) = 0;
};

// Bounds of one removal.
inline constexpr size_t kMaxRemovalEntries = 10000;
inline constexpr int kMaxRemovalDepth = 64;
inline constexpr int kMaxRemovalDirectories = 128;
inline constexpr size_t kMaxRemovalNameBytes = 4194304;

// Collects and validates the whole tree below `first` before removing anything, then removes it
// children first, each entry validated again right before its removal. A failure after entries
// are gone is a PartialRemoveError.
base::Status RemoveBounded(const base::Context& ctx, std::unique_ptr<RemovalCursor> first);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_REMOVAL_CURSOR_H_
