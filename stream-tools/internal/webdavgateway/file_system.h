#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FILE_SYSTEM_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "streaming-worker/continuous/clock.h"

namespace webdavgateway {

// The failures the protocol side understands; back end failures are mapped onto them.
inline const base::Error& ErrNotExist = base::Sentinel("file does not exist");
inline const base::Error& ErrPermission = base::Sentinel("permission denied");
inline const base::Error& ErrInvalid = base::Sentinel("invalid argument");
inline const base::Error& ErrFileClosed = base::Sentinel("file already closed");
inline const base::Error& ErrUnexpectedEOF = base::Sentinel("unexpected EOF");

using WarningFunc = std::function<void(const base::Error&)>;

// Entries already listed within one PROPFIND, so that each listed child costs no second Stat.
using EntryTable = std::map<std::string, readonlyfs::Entry, std::less<>>;

class FileSystem;
class ChunkWorkers;
struct ChunkResult;
struct PageResult;
struct ReadAhead;

// One file or folder opened by a request; used by that request's thread alone.
class RemoteFile {
 public:
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  ~RemoteFile();

  base::Result<readonlyfs::Entry> Stat() const;
  // Reads at the current position; an empty result means end of file. One read never spans two
  // chunks of the share. The share is read in 32 KiB chunks pinned to the version seen at open,
  // up to 8 of them fetched in parallel ahead of the position (on a share of this computer the
  // caller reads the chunk under the position itself when no fetch has begun it, and the 7 after
  // it are fetched ahead).
  base::Result<size_t> Read(base::MutableByteSpan buffer);
  // The same read, handing out the chunk's bytes (up to `max`) instead of copying them into a
  // buffer of the caller's; empty at the end of the file.
  base::Result<base::Bytes> ReadChunk(size_t max);
  // Whether the next read would find its chunk without waiting for the share.
  bool ChunkReady() const;
  // whence 0 from the start, 1 from the position, 2 from the end.
  base::Result<int64_t> Seek(int64_t offset, int whence);
  // Up to `count` entries (all for count <= 0); ErrUnexpectedEOF-free: end is an empty list for
  // count <= 0 and base::ErrEOF otherwise.
  base::Result<std::vector<readonlyfs::Entry>> Readdir(int count);
  // Marks the file closed and cancels its fetches; returns once none of them still runs, so that
  // nothing reads the share on behalf of a file that has gone. May be called again.
  void Close();

  const std::string& name() const { return name_; }
  const readonlyfs::Entry& entry() const { return entry_; }

 private:
  friend class FileSystem;
  RemoteFile(const base::Context& ctx, const FileSystem* fs, std::string name,
             readonlyfs::Entry entry, bool metadata_only, EntryTable* entries);
  // The fetch of one chunk into its slot, to be run on a worker.
  std::function<void()> FetchTask(int64_t chunk_offset, std::shared_ptr<ChunkResult> slot);
  void StartPageFetch(int64_t page_offset, std::shared_ptr<PageResult> slot);
  // The listing page at `pages_`: the first one read here, since it fixes the folder's version;
  // the ones after it fetched ahead with that version, a window that doubles with each page
  // read, up to 8 pages (on a share of this computer a window of 8 to 16, as the processors
  // allow, from the second page on).
  base::Result<readonlyfs::Page> NextPage();
  // Forgets the chunks outside the window from `base_offset` and fetches the missing ones ahead.
  void TopUpWindow(int64_t base_offset);
  // The chunk under the position, fetched or read as the share's cost allows, or the failure
  // that a read at the position answers.
  base::Result<std::shared_ptr<ChunkResult>> CurrentChunk();
  // Refuses data reads of what is closed, opened for metadata, a link, unsupported or a folder.
  base::Status Readable() const;

  base::Context ctx_;
  base::Context read_ctx_;
  base::CancelFunc stop_reads_;
  const FileSystem* fs_;
  std::string name_;
  readonlyfs::Entry entry_;
  int64_t offset_ = 0;
  int64_t pages_ = 0;
  std::string dir_version_;
  std::vector<readonlyfs::Entry> dir_items_;
  bool dir_done_ = false;
  bool closed_ = false;
  bool metadata_only_ = false;
  EntryTable* entries_;
  // The read-ahead window: chunk offset to the outcome of its fetch, present or still awaited.
  // Fetches run on the file system's workers and report into `read_ahead_`, which they share
  // with this file, so a dropped or closed file never leaves a fetch writing into freed memory.
  std::map<int64_t, std::shared_ptr<ChunkResult>> cache_;
  // The listing pages fetched ahead, by offset, and how many may be.
  std::map<int64_t, std::shared_ptr<PageResult>> pages_ahead_;
  int64_t page_window_ = 1;
  std::shared_ptr<ReadAhead> read_ahead_;
};

// The read-only file system that the gateway's protocol side serves a share through.
class FileSystem {
 public:
  // A null `clock` measures the fetch bounds on the system's continuous clock.
  FileSystem(readonlyfs::Backend* backend, WarningFunc warning,
             std::shared_ptr<continuous::Clock> clock = nullptr);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  // Every file must be closed first; joins the fetch workers.
  ~FileSystem();

  // `entries`, when given, is the PROPFIND's table: looked up first and filled by Stat.
  base::Result<readonlyfs::Entry> Stat(const base::Context& ctx, std::string_view name,
                                       EntryTable* entries) const;
  // Opens for reading. `metadata_only` (PROPFIND) skips the readability check and refuses data
  // reads.
  base::Result<std::unique_ptr<RemoteFile>> OpenFile(const base::Context& ctx,
                                                     std::string_view name, bool metadata_only,
                                                     EntryTable* entries) const;
  // Maps a back end failure onto ErrNotExist, readonlyfs::ErrTimeout or ErrPermission, and
  // passes everything that is not a plain absence to the warning callback.
  base::Error failure(const base::Context& ctx, const base::Error& err) const;

  readonlyfs::Backend* backend() const { return backend_; }
  // The share's calls are cheap enough for an I/O thread (readonlyfs::Backend::Cheap).
  bool cheap() const { return cheap_; }
  // What the bounds of the share's calls are measured on.
  continuous::Clock& clock() const { return *clock_; }

 private:
  friend class RemoteFile;
  readonlyfs::Backend* backend_;
  WarningFunc warning_;
  const bool cheap_;
  std::shared_ptr<continuous::Clock> clock_;
  // Runs the chunk fetches of every open file.
  std::unique_ptr<ChunkWorkers> workers_;
};

// "application/x-tarnwick-unsupported" for links and unsupported entries, else the media type of
// the name's extension, else "application/octet-stream".
std::string ContentType(const readonlyfs::Entry& entry);
// The quoted version token, or the default tag of modification time and size when it is empty.
std::string ETag(const readonlyfs::Entry& entry);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FILE_SYSTEM_H_
