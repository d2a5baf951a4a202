#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_ROOT_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_ROOT_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/webdavgateway/writer.h"
#include "stream-tools/internal/writefs/filesystem.h"
#include "stream-tools/internal/writefs/manager.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {

// Staged copies of one root open at once.
inline constexpr size_t kMaxCollectionStages = 8;

// The write side of one writable share: the folder opened through the writable share file
// system, its transaction manager and its staged folder copies. Write calls hold `mu` shared
// while they run; closing cancels the root's context first and then takes `mu` exclusively, so
// no action of a retired root runs once its closing has begun. `stage_mu` is taken inside `mu`.
class WriteRoot {
 public:
  // A null `clock` measures the clean-up bounds on the system's continuous clock.
  WriteRoot(const base::Context& parent, std::shared_ptr<writefs::Filesystem> target,
            std::shared_ptr<continuous::Clock> clock = nullptr);
  WriteRoot(const WriteRoot&) = delete;
  WriteRoot& operator=(const WriteRoot&) = delete;

  const base::Context& ctx() const { return ctx_; }
  void Cancel() { cancel_(); }
  writefs::Filesystem& target() { return *target_; }
  writefs::Manager& manager() { return *manager_; }
  // What the clean-up bounds of its writes are measured on.
  continuous::Clock& clock() const { return *clock_; }
  // Under `mu` (either way).
  bool closed() const { return closed_; }

  base::Result<webdavgateway::CollectionStage> BeginCollectionStage(const base::Context& ctx,
                                                                    std::string_view parent);
  base::Status PublishCollectionStage(const base::Context& ctx, std::string_view id,
                                      std::string_view destination, std::string_view version);
  base::Status AbortCollectionStage(const base::Context& ctx, std::string_view id);

  // Ends running calls, closes the manager and every staged copy; the writable root itself is
  // closed only when both succeeded, so that a later close tries again.
  base::Status Close();

  std::shared_mutex mu;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<writefs::Filesystem> target_;
  std::shared_ptr<continuous::Clock> clock_;
  std::unique_ptr<writefs::Manager> manager_;
  bool closed_ = false;
  bool target_closed_ = false;
  std::mutex stage_mu_;
  std::map<std::string, std::string, std::less<>> stages_;
};

// A share path: "." or 1 to 4000 bytes without backslash or NUL, whose "/"-separated elements are
// 1 to 255 bytes and neither "." nor "..".
bool ValidSharePath(std::string_view path);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_WRITE_ROOT_H_
