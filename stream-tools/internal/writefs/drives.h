#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_DRIVES_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_DRIVES_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stream-tools/internal/writefs/filesystem.h"

namespace writefs {

// Several writable drive roots behind one virtual root: paths begin with a drive name. A drive
// root itself may be read ("C" for its version) but never changed, and no move crosses drives.
// Which drives make up a view, and its version text, are decided by whoever builds it.
class Drives : public Filesystem {
 public:
  Drives(std::vector<std::string> names, std::map<std::string, std::shared_ptr<Filesystem>> sources,
         std::string version);
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  base::Result<std::shared_ptr<Stage>> Begin(const base::Context& ctx, std::string_view path,
                                             const Conditions& conditions) override;
  std::vector<std::string> CleanupWarnings() override;
  // Closes every drive in order; drives that closed are dropped, the failures joined.
  base::Status Close() override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                    std::string_view source_version, const Conditions& conditions) override;
  base::Status Remove(const base::Context& ctx, std::string_view path,
                      std::string_view version) override;
  base::Result<std::string> RootVersion(const base::Context& ctx) override;
  base::Result<std::string> Version(const base::Context& ctx, std::string_view path) override;

 private:
  struct Resolved {
    Filesystem* drive;
    std::string name;
    std::string rest;  // "." for the drive root itself
  };
  // Runs with `mu_` held for reading.
  base::Result<Resolved> Resolve(const base::Context& ctx, std::string_view path,
                                 bool mutating) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Filesystem>> sources_;
  const std::vector<std::string> names_;
  const std::string version_;
  bool closed_ = false;
};

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_DRIVES_H_
