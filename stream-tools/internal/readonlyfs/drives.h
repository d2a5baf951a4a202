#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_DRIVES_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_DRIVES_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "stream-tools/internal/readonlyfs/backend.h"

namespace readonlyfs {

// Stands in for a drive that could not be opened: its root listing entry carries the cause, and
// every operation on it fails with the cause.
class UnavailableDrive : public Source {
 public:
  UnavailableDrive(std::string name, base::Error cause)
      : name_(std::move(name)), cause_(std::move(cause)) {}

  const std::string& name() const { return name_; }
  const base::Error& cause() const { return cause_; }
  bool closed() const { return closed_.load(); }

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  base::Status Close() override;
  base::Result<Page> List(const base::Context& ctx, std::string_view path, std::string_view version,
                          int64_t offset, int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;

 private:
  const std::string name_;
  const base::Error cause_;
  std::atomic<bool> closed_{false};
};

// Several named drive roots behind one virtual root: paths begin with a drive name ("C" or
// "C/folder/file"), and "." lists the drives. Which drives make up a view, and its version text,
// are decided by whoever builds it.
class Drives : public Source {
 public:
  // `names` gives the listing order; every name must have a source.
  Drives(std::vector<std::string> names, std::map<std::string, std::shared_ptr<Source>> sources,
         std::string version);
  ~Drives() override;
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  // Closes every drive; their failures are not reported.
  base::Status Close() override;
  base::Result<Page> List(const base::Context& ctx, std::string_view path, std::string_view version,
                          int64_t offset, int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;

 private:
  struct Resolved {
    Source* source;
    std::string drive;
    std::string path;  // "." for the drive's own root
  };
  // Runs with `mu_` held for reading.
  base::Result<Resolved> Resolve(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::optional<std::map<std::string, std::shared_ptr<Source>>> sources_;  // absent after Close
  const std::vector<std::string> names_;
  const std::string version_;
};

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_DRIVES_H_
