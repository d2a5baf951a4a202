#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_FILE_STORE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_FILE_STORE_H_

// The embedded engine's store: the canonical state document in one file, replaced crash-safely
// (temporary file, fsync, rename, fsync of the directory) while the process holds an exclusive
// lock beside it, and kept decoded in memory between requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/state.h"

namespace cspregistryv2 {

inline const base::Error& ErrStateFileInUse =
    base::Sentinel("Registry state file is in use by another process");
// The directory flush after the rename failed: whether the new state survives a crash is
// unknown, so the file is read again before the next request.
inline const base::Error& ErrStateFlushUnknown =
    base::Sentinel("Registry state directory flush failed");

class FileStateStore final : public Store {
 public:
  // Locks the file's lock (the path with ".lock" appended) and reads the state; a missing file
  // is created from `initial`.
  static base::Result<std::unique_ptr<FileStateStore>> Open(
      std::string path, const std::function<base::Result<State>()>& initial);

  base::Result<Loaded> Load() override;
  base::Result<bool> CompareAndSwap(uint64_t version, base::ByteSpan encoded) override;
  base::Result<bool> CompareAndSwapGuarded(uint64_t version, base::ByteSpan encoded,
                                           const RunGuard& guard) override;
  base::Result<std::pair<uint64_t, State>> LoadState() override;
  base::Result<bool> CompareAndSwapState(uint64_t version, const State& state,
                                         const RunGuard& guard) override;

  // Between the rename and the directory flush: tests make the flush fail here.
  void set_sync_directory(std::function<int(int fd)> sync) { sync_directory_ = std::move(sync); }

 private:
  FileStateStore(std::string path, base::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  // Under mu_.
  base::Status ReadLocked();
  base::Status EnsureCurrentLocked();
  base::Result<bool> CommitLocked(uint64_t version, base::ByteSpan encoded, State decoded,
                                  const RunGuard& guard);

  std::mutex mu_;
  const std::string path_;
  base::UniqueFd lock_;
  uint64_t version_ = 0;
  State state_;
  bool stale_ = true;
  std::function<int(int fd)> sync_directory_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_FILE_STORE_H_
