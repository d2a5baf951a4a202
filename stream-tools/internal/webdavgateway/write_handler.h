#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_HANDLER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_HANDLER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/answer.h"
#include "stream-tools/internal/webdavgateway/body_reader.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/lock_target.h"
#include "stream-tools/internal/webdavgateway/writer.h"
#include "stream-tools/internal/writefs/conditions.h"
#include "streaming-worker/continuous/clock.h"

namespace webdavgateway {

class DavLocks;
class MacNames;
class MetadataOverlay;

// Runs its clean-up when it goes out of scope unless disarmed first: a transaction or a
// collection stage is closed on every way out of a request.
class CleanupGuard {
 public:
  explicit CleanupGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() {
    if (cleanup_) cleanup_();
  }
  void Disarm() { cleanup_ = nullptr; }

 private:
  std::function<void()> cleanup_;
};

// Answers PUT, MKCOL, COPY, MOVE and DELETE of a writable gateway as verified operations on its
// Writer, each conditioned on the version tokens the client saw. Its fields are fixed at start,
// so any number of requests use it at once.
class WriteHandler : public LockTarget {
 public:
  // A null `clock` measures the bounds on the system's continuous clock.
  WriteHandler(readonlyfs::Backend* reader, Writer* writer, MacNames* names, DavLocks* locks,
               MetadataOverlay* overlay, WarningFunc warning,
               std::shared_ptr<continuous::Clock> clock = nullptr)
      : reader_(reader),
        writer_(writer),
        names_(names),
        locks_(locks),
        overlay_(overlay),
        warning_(std::move(warning)),
        clock_(clock ? std::move(clock) : continuous::SystemClock()) {}

  // `path` is the request path after the prefix was cut off; `address` the listener's.
  void serve(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
             const std::string& path, const std::string& address, const std::string& prefix);

  // The share-relative write name of a request path, or writefs::ErrUnsafePath.
  base::Result<std::string> resolve(const base::Context& ctx, std::string_view path) const override;
  base::Result<TargetState> state(const base::Context& ctx, std::string_view name) const;
  // The state as the lock checks see it: metadata names come from the overlay when it is on.
  base::Result<TargetState> lockState(const base::Context& ctx,
                                      std::string_view name) const override;
  // The reason of the first failed HTTP precondition, or empty.
  static std::string conditionFailure(const Request& req, const TargetState& target);
  std::string preconditionFailure(const Request& req, const TargetState& target) const override {
    return conditionFailure(req, target);
  }
  // Answers `err` through the failure table and passes its text to the warning callback.
  void failure(Answer& a, const base::Error& err) const override;
  // Whether `err` means that the entry does not exist.
  static bool absent(const base::Error& err);

  // The write name of a Destination header value, or writefs::ErrUnsafePath.
  base::Result<std::string> destination(const base::Context& ctx, std::string_view value,
                                        const std::string& address,
                                        const std::string& prefix) const;

  // Creates `name` empty through the writer, create-only (a LOCK on a missing name).
  base::Status createEmpty(const base::Context& ctx, std::string_view name) const override;

  base::Status copyFileData(const base::Context& ctx, std::string_view source,
                            std::string_view destination, const writefs::Conditions& conditions,
                            const readonlyfs::Entry& entry) const;
  base::Status copyCollection(const base::Context& ctx, std::string_view source,
                              std::string_view destination, bool content,
                              const readonlyfs::Entry& entry) const;

  MacNames* names() const { return names_; }
  MetadataOverlay* overlay() const override { return overlay_; }
  DavLocks* locks() const { return locks_; }
  void warn(const base::Error& err) const {
    if (warning_) warning_(err);
  }

 private:
  struct Budget {
    int entries_left;
    int folders;
  };
  base::Status copyCollectionContents(const base::Context& ctx, const std::string& source,
                                      const std::string& target, Budget& budget, int depth) const;
  // Aborts the transaction, or removes the stage, under a context of its own (so that it also
  // runs for a cancelled request or a closing gateway); `warning` goes to the warning callback
  // when that cannot be confirmed.
  std::function<void()> abortTransaction(std::string id, std::string warning) const;
  std::function<void()> abortStage(std::string stage) const;
  void put(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
           const std::string& name, const TargetState& target) const;
  void incompletePut(Answer& a) const;
  void partialRemoval(Answer& a, const Request& req, const base::Error& err) const;
  void retireMissingRemovalLocks(const std::string& name) const;

  readonlyfs::Backend* reader_;
  Writer* writer_;
  MacNames* names_;
  DavLocks* locks_;
  MetadataOverlay* overlay_;
  WarningFunc warning_;
  // What the bounds of the clean-ups and the lookup after a commit are measured on.
  std::shared_ptr<continuous::Clock> clock_;
};

// The 64 lowercase hexadecimal digits of SHA-256 over no bytes.
std::string_view EmptyDigest();

inline constexpr int64_t kMaxPutBytes = int64_t{1} << 40;

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITE_HANDLER_H_
