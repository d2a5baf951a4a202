#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_TARGET_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_TARGET_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/entry.h"
#include "stream-tools/internal/webdavgateway/answer.h"

namespace webdavgateway {

class MetadataOverlay;

// What the write side knows of one name: its entry, when it exists.
struct TargetState {
  readonlyfs::Entry entry;
  bool exists = false;
};

// What the lock table needs of the share it locks names in: resolving request paths, the state
// of a name with its HTTP preconditions, creating a name that a LOCK reserves, and answering a
// failure. The write side offers it, so the locks never depend on how writes are carried out.
class LockTarget {
 public:
  virtual ~LockTarget() = default;
  // The share-relative write name of a request path, or writefs::ErrUnsafePath.
  virtual base::Result<std::string> resolve(const base::Context& ctx,
                                            std::string_view path) const = 0;
  // The state as the lock checks see it: metadata names come from the overlay when it is on.
  virtual base::Result<TargetState> lockState(const base::Context& ctx,
                                              std::string_view name) const = 0;
  // The reason of the first failed HTTP precondition of `req` on `target`, or empty.
  virtual std::string preconditionFailure(const Request& req, const TargetState& target) const = 0;
  // Creates `name` empty, create-only.
  virtual base::Status createEmpty(const base::Context& ctx, std::string_view name) const = 0;
  // Answers `err` as a failed write.
  virtual void failure(Answer& a, const base::Error& err) const = 0;
  // The metadata overlay, when the gateway keeps one.
  virtual MetadataOverlay* overlay() const = 0;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCK_TARGET_H_
