#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_LOCAL_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_LOCAL_H_

#include <sys/stat.h>

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/result.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/readonlyfs/descriptor.h"

namespace readonlyfs {

struct Options {
  // Open entries for reading only where the file system guarantees that reading leaves their
  // access times unchanged. The file service core opens its roots with this off.
  bool StrictAtime = false;
};

// One local folder shared read-only. Every call resolves its path afresh from the held root
// descriptor, one no-follow step per element, so no link, device, special file or private
// directory is ever followed, opened or shown, whatever happens to the tree between calls. Any
// number of tasks may read at once; Close waits for them.
class Local : public Source {
 public:
  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  base::Status Close() override;
  base::Result<Page> List(const base::Context& ctx, std::string_view path, std::string_view version,
                          int64_t offset, int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;
  bool Cheap() const override { return true; }

 private:
  friend base::Result<std::unique_ptr<Local>> OpenLocalWithOptions(std::string_view path,
                                                                   Options options);
  struct Opened {
    Descriptor fd;
    struct stat st;
  };

  Local(Descriptor root, Options options) : root_(std::move(root)), options_(options) {}
  // The walks run with `mu_` held for reading.
  base::Result<Opened> OpenForReading(std::string_view path) const;
  base::Result<struct stat> Metadata(std::string_view path) const;

  mutable std::shared_mutex mu_;
  Descriptor root_;  // "readonly-share"; invalid after Close
  const Options options_;
};

// Opens the absolute folder `path` as a read-only share root.
base::Result<std::unique_ptr<Local>> OpenLocalWithOptions(std::string_view path, Options options);
inline base::Result<std::unique_ptr<Local>> OpenLocal(std::string_view path) {
  return OpenLocalWithOptions(path, Options{});
}

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_LOCAL_H_
