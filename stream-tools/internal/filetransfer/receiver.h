#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_RECEIVER_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_RECEIVER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/primitives/hash.h"
#include "base/primitives/hash_behind.h"
#include "base/result.h"
#include "stream-tools/internal/filetransfer/metadata.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"
#include "stream-tools/internal/filetransfer/sync_pipe.h"

namespace filetransfer {

// Every offered item travels as one tar payload: "payload" first (the item itself), then for a
// folder everything inside it as "payload/<path>", regular files and folders only.

inline constexpr uint64_t kMaxPayloadBytes = uint64_t{1} << 40;
inline constexpr int64_t kMaxPayloadEntries = 100000;
inline constexpr size_t kMaxPayloadDepth = 128;

inline const base::Error& ErrInvalidTransferDestination =
    base::Sentinel("invalid transfer destination");
inline const base::Error& ErrReceiveClosed = base::Sentinel("receive is closed or oversized");
inline const base::Error& ErrReceiveAlreadyClosed = base::Sentinel("receive already closed");
inline const base::Error& ErrUnsafeArchiveTree = base::Sentinel("unsafe or oversized archive tree");
inline const base::Error& ErrSpecialEntry = base::Sentinel("links and special files are excluded");
inline const base::Error& ErrInvalidFileSize = base::Sentinel("invalid file size");
inline const base::Error& ErrEmptyArchive = base::Sentinel("empty archive");
inline const base::Error& ErrTransferMismatch =
    base::Sentinel("transfer digest or length mismatch");
inline const base::Error& ErrSenderOversized =
    base::Sentinel("transfer exceeds laboratory size limit");

// The sender's summary of one payload stream.
struct Result {
  uint64_t bytes = 0;  // every byte as written, headers and end marker included
  std::array<uint8_t, 32> sha256{};
  int64_t entries = 0;  // for information; not compared
};

// One extracted entry, in archive order.
struct ReceivedEntry {
  std::string stage_path;     // inside the stage
  std::string original_path;  // the tar name
  bool directory = false;
  int64_t size = 0;
  Metadata metadata;
};

class Receiver;

// Takes one payload stream as it arrives and extracts it into a private stage inside the
// destination folder, under hashed names, counting and hashing every byte; `finish` then checks
// the stream against the sender's summary. The writer's task calls Write, finish and Abort; the
// extraction runs on a task of its own, which never takes the lock.
class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  base::IoResult Write(base::ByteSpan data);
  base::Status finish(const Result& expected);
  void Abort();
  void cleanup();

  // The stage's path inside the destination.
  const std::string& stage_name() const { return stage_name_; }
  const RootedDir& stage() const { return stage_; }
  // Complete once `finish` has returned.
  const std::vector<ReceivedEntry>& entries() const { return entries_; }
  uint64_t content_bytes() const { return content_bytes_.load(); }

 private:
  friend base::Result<std::unique_ptr<Receiver>> beginReceive(const base::Context& ctx,
                                                              const RootedDir& destination,
                                                              const std::string& reserved,
                                                              int64_t max_entries);
  friend base::Status extractInto(const base::Context& ctx, const RootedDir& stage,
                                  base::Reader& reader, Receiver& receiver);
  friend class payloadCountWriter;
  Receiver() = default;
  void Join();

  RootedDir destination_;
  RootedDir stage_;
  std::string stage_name_;
  SyncPipe pipe_;
  // Behind the writer, which would otherwise spend most of its time on the digest while the
  // extraction waits for it.
  primitives::Sha256Behind hash_;
  uint64_t count_ = 0;
  int64_t max_entries_ = kMaxPayloadEntries;
  std::future<base::Status> result_;
  std::thread task_;
  std::mutex mu_;
  bool finished_ = false;
  bool cleaned_ = false;
  std::vector<ReceivedEntry> entries_;
  std::atomic<uint64_t> content_bytes_{0};
};

// Prepares the stage beside the reserved name (which must be free) and starts the extraction. A
// stream of more than `max_entries` entries is refused; only tests lower the bound.
base::Result<std::unique_ptr<Receiver>> beginReceive(const base::Context& ctx,
                                                     const RootedDir& destination,
                                                     const std::string& reserved,
                                                     int64_t max_entries = kMaxPayloadEntries);
// The extraction task's body: reads the stream as tar entries into the stage.
base::Status extractInto(const base::Context& ctx, const RootedDir& stage, base::Reader& reader,
                         Receiver& receiver);

bool validRelative(std::string_view path);
bool validArchiveName(std::string_view name);
// Each proper ancestor of `path` that exists must be a folder and no link.
base::Status rejectSymlinkAncestors(const RootedDir& root, const std::string& path);

// The sender's side: counts and hashes what it passes on, refusing to pass 2^40 bytes.
class countingWriter : public base::Writer {
 public:
  explicit countingWriter(base::Writer& out) : out_(out) {}
  base::IoResult Write(base::ByteSpan data) override;
  Result Summary(int64_t entries);
  uint64_t count() const { return count_; }

 private:
  base::Writer& out_;
  primitives::Sha256Hasher hash_;
  uint64_t count_ = 0;
};

// Adds what passes through it to a receiver's content byte count; writes nothing.
class payloadCountWriter : public base::Writer {
 public:
  explicit payloadCountWriter(Receiver& receiver) : receiver_(receiver) {}
  base::IoResult Write(base::ByteSpan data) override;

 private:
  Receiver& receiver_;
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_RECEIVER_H_
