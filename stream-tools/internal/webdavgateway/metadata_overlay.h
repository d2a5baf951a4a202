#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_METADATA_OVERLAY_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_METADATA_OVERLAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "stream-tools/internal/readonlyfs/backend.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "stream-tools/internal/webdavgateway/body_reader.h"

namespace webdavgateway {

inline const base::Error& ErrNormalFile =
    base::Sentinel("normal files cannot enter metadata overlay");
inline const base::Error& ErrMetadataTooLarge =
    base::Sentinel("presentation metadata exceeds per-file limit");
inline const base::Error& ErrOverlayFull = base::Sentinel("presentation metadata overlay is full");

// Whether `name` is a Finder presentation file (".DS_Store", "._.DS_Store") below the root.
bool metadataName(std::string_view name);

// Keeps the Finder's presentation files in memory for 30 minutes instead of writing them to the
// share, and shows them merged into the share's listings; nothing reaches the share and nothing
// outlives the gateway.
class MetadataOverlay : public readonlyfs::Backend {
 public:
  // `nfd`: the Mac name view lies below, so every name is keyed in NFD. A null `clock` takes the
  // system's.
  MetadataOverlay(readonlyfs::Backend* backend, bool nfd, continuous::WallClock* clock);

  base::Status Check(const base::Context& ctx, std::string_view name) override;
  base::Result<readonlyfs::Page> List(const base::Context& ctx, std::string_view name,
                                      std::string_view version, int64_t offset,
                                      int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view name,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<readonlyfs::Entry> Stat(const base::Context& ctx, std::string_view name) override;
  bool Cheap() const override { return backend_->Cheap(); }

  base::Status Put(const base::Context& ctx, std::string_view name, BodyReader& source);
  base::Status Delete(std::string_view name);
  void removedTree(std::string_view name);
  void movedTree(std::string_view from, std::string_view to);
  void Close();

  static constexpr size_t kMaxFileBytes = 1048576;
  static constexpr size_t kMaxFiles = 64;
  static constexpr size_t kMaxBytes = 8388608;
  static constexpr auto kLifetime = std::chrono::minutes(30);

 private:
  struct Item {
    std::string data;
    readonlyfs::Entry entry;
    std::chrono::system_clock::time_point expires;
  };
  std::string Key(std::string_view name) const;
  base::Status Usable(const base::Context& ctx);
  // Under `mu_`.
  void Expire();
  void Drop(std::map<std::string, Item, std::less<>>::iterator it);
  // A copy of the stored item of `key`, if any (expired ones dropped first).
  std::optional<Item> Lookup(const std::string& key);

  readonlyfs::Backend* backend_;
  const bool nfd_;
  continuous::WallClock& clock_;
  std::mutex mu_;
  std::map<std::string, Item, std::less<>> items_;
  size_t bytes_ = 0;
  uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_METADATA_OVERLAY_H_
