#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_BACKEND_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_BACKEND_H_

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/entry.h"

namespace readonlyfs {

// Read access to one share: a local root, a view of drives, or the file service's client of a
// peer's share. The WebDAV gateway and the file service core read every share through it.
// Paths are relative to the share, "." for its folder.
class Backend {
 public:
  virtual ~Backend() = default;
  // Succeeds when the entry can be opened safely for reading.
  virtual base::Status Check(const base::Context& ctx, std::string_view path) = 0;
  // One page of a directory: `version` is empty on the first page and the directory version of
  // the first page afterwards; `limit` is 1..100.
  virtual base::Result<Page> List(const base::Context& ctx, std::string_view path,
                                  std::string_view version, int64_t offset, int64_t limit) = 0;
  // 1..32,768 bytes of a regular file that must still carry the token `version`.
  virtual base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                         std::string_view version, int64_t offset,
                                         int64_t length) = 0;
  // The entry's metadata without opening it.
  virtual base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) = 0;
  // Whether calls cost no more than a few local system calls (a folder of this computer, not a
  // peer's share), so that a server may make them on its I/O thread and needs no bound on them.
  virtual bool Cheap() const { return false; }
};

// A share root that can be closed: after Close every operation fails with ErrClosed.
class Source : public Backend {
 public:
  virtual base::Status Close() = 0;
};

// The most entries and bytes one call hands out.
inline constexpr int64_t kMaxPageEntries = 100;
inline constexpr int64_t kMaxReadLength = 32768;

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_BACKEND_H_
