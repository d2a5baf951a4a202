#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_STAGE_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_STAGE_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace writefs {

// One staged write: new content collected beside its destination and published by one rename
// only after it was verified, so no peer ever sees a half-written file. Any task may call it; a
// stage serialises its own operations.
class Stage {
 public:
  virtual ~Stage() = default;
  // Discards the staged content; aborting a finished stage succeeds and changes nothing.
  virtual base::Status Abort(const base::Context& ctx) = 0;
  // Appends 1..32,768 bytes; the total may not pass 2^40 bytes.
  virtual base::Status Append(const base::Context& ctx, base::ByteSpan data) = 0;
  // Publishes the content when it is exactly `size` bytes with the SHA-256 `digest` (64 lowercase
  // hexadecimal digits).
  virtual base::Status Commit(const base::Context& ctx, int64_t size, std::string_view digest) = 0;
};

inline constexpr size_t kMaxAppendBytes = 32768;
inline constexpr int64_t kMaxWriteBytes = int64_t{1} << 40;

// The deadline of a stage's clean-up, its own so that the clean-up finishes even when the caller
// has given up.
inline constexpr auto kCleanupTimeout = std::chrono::seconds(15);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_STAGE_H_
