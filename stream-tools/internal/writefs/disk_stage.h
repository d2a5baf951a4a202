#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_DISK_STAGE_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_DISK_STAGE_H_

// The staged write of a local writable root; made only by Local::Begin.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/descriptor.h"
#include "stream-tools/internal/writefs/conditions.h"
#include "stream-tools/internal/writefs/stage.h"

namespace writefs {

class Local;

// Collects content in the file "data" of a private stage directory ".tw-write-<64 hex digits>"
// beside the destination: registered as private, stripped of access control lists and mode
// 0700, so no share shows it and no other user reaches it. Commit verifies size and SHA-256 on
// disk and publishes by one rename.
class DiskStage : public Stage, public std::enable_shared_from_this<DiskStage> {
 public:
  DiskStage(std::weak_ptr<Local> owner, Conditions conditions, std::string path,
            std::string destination, std::string private_name, readonlyfs::Descriptor parent);
  ~DiskStage() override;

  base::Status Abort(const base::Context& ctx) override;
  base::Status Append(const base::Context& ctx, base::ByteSpan data) override;
  base::Status Commit(const base::Context& ctx, int64_t size, std::string_view digest) override;

  const std::string& path() const { return path_; }

 private:
  friend class Local;

  // Everything after the stage directory was created: identify, register and secure it and
  // create the data file. Runs while Local::Begin holds the root's write lock.
  base::Status Prepare();
  base::Status PrepareReplacement();
  // Runs with the root's lock held.
  base::Status CheckParent(const Local& owner) const;
  base::Status RemovePrivate();
  base::Status DiscardStageData();
  base::Status Publish(const base::Context& ctx, Local& owner);
  // Runs with `mu_` held and no root lock.
  void Release();

  std::mutex mu_;
  const std::weak_ptr<Local> owner_;
  const Conditions conditions_;
  const std::string path_;
  const std::string destination_;
  const std::string private_;
  readonlyfs::Descriptor parent_;  // "write-parent"
  readonlyfs::Descriptor dir_;     // "write-private"
  readonlyfs::Descriptor file_;    // "write-data"
  std::optional<struct stat> private_identity_;
  privatefs::ReleaseFunc release_privacy_;
  int64_t size_ = 0;
  bool published_ = false;
  bool finished_ = false;
};

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_DISK_STAGE_H_
