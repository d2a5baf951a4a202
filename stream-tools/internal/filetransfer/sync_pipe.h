#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_SYNC_PIPE_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_SYNC_PIPE_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/io.h"

namespace filetransfer {

inline const base::Error& ErrClosedPipe = base::Sentinel("io: read/write on closed pipe");

// An in-memory pipe without a buffer of its own: a write returns once the reading side has taken
// every byte, or with the reading side's error once it closed. So a payload never piles up in
// memory between the task that receives it and the task that extracts it.
class SyncPipe {
 public:
  SyncPipe() = default;
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;

  base::IoResult Write(base::ByteSpan data);
  // Write in two steps: Offer puts the bytes up for the reading side and returns at once,
  // AwaitTaken waits until the reader has taken them all (or closed). Between the two the writer
  // may read the same bytes, so work on them overlaps with the reader's; it must not change
  // them or offer again.
  base::IoResult Offer(base::ByteSpan data);
  base::IoResult AwaitTaken();
  base::IoResult Read(base::MutableByteSpan out);
  // Ends the stream: the reader sees base::ErrEOF, or `err`.
  void CloseWrite(std::optional<base::Error> err = std::nullopt);
  // Stops reading: a waiting and every later write fails with `err` (ErrClosedPipe without).
  void CloseRead(std::optional<base::Error> err = std::nullopt);

  // The reading end as a plain reader.
  base::Reader& reader() { return reader_; }

 private:
  class End : public base::Reader {
   public:
    explicit End(SyncPipe& pipe) : pipe_(pipe) {}
    base::IoResult Read(base::MutableByteSpan out) override { return pipe_.Read(out); }

   private:
    SyncPipe& pipe_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* pending_ = nullptr;
  size_t pending_size_ = 0;
  size_t taken_ = 0;
  bool write_closed_ = false;
  std::optional<base::Error> write_error_;
  bool read_closed_ = false;
  std::optional<base::Error> read_error_;
  End reader_{*this};
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_SYNC_PIPE_H_
