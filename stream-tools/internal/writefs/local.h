#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_LOCAL_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_LOCAL_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/descriptor.h"
#include "stream-tools/internal/writefs/filesystem.h"
#include "stream-tools/internal/writefs/removal_cursor.h"
#include "streaming-worker/continuous/clock.h"

namespace writefs {

class DiskStage;

// One local folder shared writable. Every path is resolved afresh from the held root descriptor
// with no-follow steps, private directories are never entered, content only ever arrives through
// staged writes, and every change of names (Mkdir, Move, Remove, publishing a stage) runs one at
// a time with its preconditions checked under the same lock.
class Local : public Filesystem, public std::enable_shared_from_this<Local> {
 public:
  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  base::Result<std::shared_ptr<Stage>> Begin(const base::Context& ctx, std::string_view path,
                                             const Conditions& conditions) override;
  std::vector<std::string> CleanupWarnings() override;
  // Aborts every open stage and closes the root; afterwards every operation fails with
  // ErrWriteClosed.
  base::Status Close() override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                    std::string_view source_version, const Conditions& conditions) override;
  base::Status Remove(const base::Context& ctx, std::string_view path,
                      std::string_view version) override;
  base::Result<std::string> RootVersion(const base::Context& ctx) override;
  base::Result<std::string> Version(const base::Context& ctx, std::string_view path) override;

  // The first cursor of a bounded removal of `path`, whose entry must carry `version`. Remove
  // runs the removal through it; tests drive it directly.
  base::Result<std::unique_ptr<RemovalCursor>> NewRemovalCursor(const base::Context& ctx,
                                                                std::string_view path,
                                                                std::string_view version);

 private:
  friend base::Result<std::shared_ptr<Local>> OpenLocal(std::string_view path,
                                                        std::shared_ptr<continuous::Clock> clock);
  friend class DiskStage;
  friend class UnixRemovalCursor;

  // The parent directory of a path's last element and that element.
  struct Parent {
    readonlyfs::Descriptor dir;
    std::string name;
  };

  Local(readonlyfs::Descriptor root, std::shared_ptr<continuous::Clock> clock)
      : root_(std::move(root)), clock_(std::move(clock)) {}
  // Runs with `mu_` held (either way).
  base::Result<Parent> ParentWalk(std::string_view path) const;
  // Stage bookkeeping; each takes `mu_` for writing.
  void DropStage(const DiskStage* stage);
  void RecordCleanupFailure(const DiskStage* stage, const base::Error& err);

  mutable std::shared_mutex mu_;
  std::mutex mutation_;
  readonlyfs::Descriptor root_;  // "write-root"; invalid after Close
  std::map<const DiskStage*, std::shared_ptr<DiskStage>> stages_;
  std::map<const DiskStage*, base::Error> cleanup_errors_;
  // What the bound of a failed stage's clean-up is measured on.
  std::shared_ptr<continuous::Clock> clock_;
};

// Opens the absolute folder `path` as a writable share root; a null `clock` measures its clean-up
// bounds on the system's continuous clock.
base::Result<std::shared_ptr<Local>> OpenLocal(std::string_view path,
                                               std::shared_ptr<continuous::Clock> clock = nullptr);
base::Result<std::shared_ptr<Filesystem>> OpenFilesystem(std::string_view path);

// The most staged writes a root holds at once, including stages whose clean-up failed.
inline constexpr size_t kMaxStages = 8;

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_LOCAL_H_
