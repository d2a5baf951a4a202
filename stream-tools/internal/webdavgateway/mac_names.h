#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MAC_NAMES_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MAC_NAMES_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stream-tools/internal/readonlyfs/backend.h"

namespace webdavgateway {

inline const base::Error& ErrMacNameTooLong =
    base::Sentinel("Dateiname ist in der Mac-Netzlaufwerksdarstellung zu lang");
inline const base::Error& ErrMacNameCollision =
    base::Sentinel("Remote-Dateinamen sind in der Mac-Unicode-Darstellung nicht eindeutig");

// One listing of one share folder with every name in NFD; never changed once stored.
struct NameSnapshot {
  std::string version;
  std::vector<readonlyfs::Entry> entries;
  std::map<std::string, std::string, std::less<>> names;  // NFD name -> the share's name
};

// The share as the macOS WebDAV client expects it: every name in decomposed form (NFD), and the
// names the client sends mapped back to the share's own spelling. A folder whose names collide
// in NFD, or whose NFD names are too long for the client, is refused rather than shown wrongly.
class MacNames : public readonlyfs::Backend {
 public:
  explicit MacNames(readonlyfs::Backend* backend) : backend_(backend) {}

  base::Status Check(const base::Context& ctx, std::string_view name) override;
  base::Result<readonlyfs::Page> List(const base::Context& ctx, std::string_view name,
                                      std::string_view version, int64_t offset,
                                      int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view name,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<readonlyfs::Entry> Stat(const base::Context& ctx, std::string_view name) override;
  bool Cheap() const override { return backend_->Cheap(); }

  // The share's name for a client name; `fresh` lists folders anew instead of using the cache.
  base::Result<std::string> resolve(const base::Context& ctx, std::string_view name, bool fresh);
  base::Result<std::shared_ptr<const NameSnapshot>> snapshot(const base::Context& ctx,
                                                             std::string_view dir, bool fresh);

  static constexpr size_t kMaxCachedDirectories = 64;
  static constexpr int64_t kMaxCachedEntries = 10000;

 private:
  base::Result<std::shared_ptr<const NameSnapshot>> snapshotOnce(const base::Context& ctx,
                                                                 std::string_view dir, bool fresh);
  void store(const std::string& dir, std::shared_ptr<const NameSnapshot> snap);

  readonlyfs::Backend* backend_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const NameSnapshot>, std::less<>> cache_;
  int64_t entries_ = 0;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MAC_NAMES_H_
