#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCAL_WRITER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCAL_WRITER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/random.h"
#include "stream-tools/internal/webdavgateway/writer.h"
#include "stream-tools/internal/writefs/filesystem.h"
#include "stream-tools/internal/writefs/manager.h"
#include "streaming-worker/continuous/clock.h"

namespace webdavgateway {

// The write back end over a writable share root of this computer: file writes run as the root's
// verified transactions, collection stages are hidden ".tw-dav-copy-" folders published by one
// create-only move. It serves a local folder to a local WebDAV client (tw-webdav-serve, tests).
class LocalWriter : public Writer {
 public:
  // `root` must stay open while the writer is used. A null `clock` measures the clean-up bounds
  // on the system's continuous clock.
  explicit LocalWriter(std::shared_ptr<writefs::Filesystem> root,
                       base::RandomSource* random = nullptr,
                       std::shared_ptr<continuous::Clock> clock = nullptr);
  ~LocalWriter() override;

  base::Status Abort(const base::Context& ctx, std::string_view transaction) override;
  base::Status AbortCollectionStage(const base::Context& ctx, std::string_view stage) override;
  base::Status Append(const base::Context& ctx, std::string_view transaction, int64_t offset,
                      base::ByteSpan data) override;
  base::Result<std::string> Begin(const base::Context& ctx, std::string_view name, int64_t expected,
                                  const writefs::Conditions& conditions) override;
  base::Result<CollectionStage> BeginCollectionStage(const base::Context& ctx,
                                                     std::string_view parent) override;
  base::Status Commit(const base::Context& ctx, std::string_view transaction,
                      std::string_view digest) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view name) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                    std::string_view source_version,
                    const writefs::Conditions& conditions) override;
  base::Status PublishCollectionStage(const base::Context& ctx, std::string_view stage,
                                      std::string_view destination,
                                      std::string_view version) override;
  base::Status Remove(const base::Context& ctx, std::string_view name,
                      std::string_view version) override;

 private:
  std::shared_ptr<writefs::Filesystem> root_;
  base::RandomSource* random_;
  std::shared_ptr<continuous::Clock> clock_;
  std::unique_ptr<writefs::Manager> manager_;
  std::mutex stage_mu_;
  std::map<std::string, std::string, std::less<>> stages_;  // identifier -> staging folder
};

inline constexpr std::string_view kCollectionStagePrefix = ".tw-dav-copy-";
inline constexpr size_t kMaxCollectionStages = 8;

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_LOCAL_WRITER_H_
