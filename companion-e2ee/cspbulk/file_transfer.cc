/*
 * Moves a file between two peers as an open message, chunks numbered by offset and a finish, with
 * length and SHA-256 checked at both ends. PrepareFile hashes the source and keeps its descriptor
 * in a PreparedFile, whose Stream reads and hashes that descriptor again while sending. On the
 * other side a ReceiveStore learns the manifest through Expect, and Receive then writes a partial
 * file that is renamed and acknowledged only when length and digest agree. The store handles one
 * message at a time under its own mutex. A failed or cancelled transfer stays listed, without its
 * files, until Release or Close.
 */
#include "companion-e2ee/cspbulk/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/encoding.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspbulk {
namespace {

constexpr std::chrono::seconds kBestEffortCancelBound{2};

// Empty files and files of exactly maximum bytes pass. Directories, pipes and devices do not, nor
// does a symbolic link when the data comes from lstat.
bool RegularWithin(const struct stat& st, uint64_t maximum) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= maximum;
}

bool SameDigest(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }

// Reads up to `out.size()` bytes, repeating after an interruption; -1 on a failure.
ssize_t ReadSome(int fd, base::MutableByteSpan out) {
  // A result of 0 means end of file, and a short read is normal, so callers must use the returned
  // count and not the size they asked for.
  while (true) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAll(int fd, base::ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data: if 60 of 100 bytes are taken, the next pass offers
    // the last 40. A result of 0 counts as a failure, since repeating it could loop forever.
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Tells the peer why this end stopped, bounded by its own limit rather than the caller's context,
// which may be the reason for stopping.
void bestEffortCancel(continuous::Clock& clock, const SendFunc& send, const Manifest& manifest,
                      std::string_view code) {
  auto [ctx, cancel] =
      continuous::WithTimeout(clock, base::Context::Background(), kBestEffortCancelBound);
  (void)send(ctx, Message{.Kind = kCancel,
                          .TransferID = manifest.TransferID,
                          .Direction = manifest.Direction,
                          .CancelCode = std::string(code)});
  cancel();
}

}  // namespace

base::Status Manifest::Validate(uint64_t maximum) const {
  // The limit itself must lie between 1 and kMaxSize. With a maximum of 1000, a size of 1000
  // passes this check and 1001 does not. The other fields are then held to the rules for an open
  // message, since that is how they are sent.
  if (maximum < 1 || maximum > kMaxSize || TotalSize > maximum) {
    return base::Fail("bulk manifest size rejected");
  }
  return cspbulk::Validate(Message{.Kind = kOpen,
                                   .TransferID = TransferID,
                                   .Direction = Direction,
                                   .TotalSize = TotalSize,
                                   .SHA256 = SHA256});
}

std::string Manifest::String() const {
  return TransferID + " " + std::to_string(TotalSize) + " bytes";
}

std::string transferFileStem(std::string_view transfer_id) {
  // The digest gives a fixed name of 64 hex digits, so slashes or dots in a transfer ID cannot
  // lead to a path outside the receive root.
  return base::HexEncode(primitives::Sha256(base::AsBytes(transfer_id)));
}

base::Result<std::unique_ptr<PreparedFile>> PrepareFile(std::string_view path,
                                                        std::string_view transfer_id,
                                                        Direction direction, uint64_t maximum) {
  if (maximum < 1 || maximum > kMaxSize) return base::Fail("bounded bulk source required");
  const std::string name(path);
  struct stat examined {};
  // The type is checked before opening because opening a pipe for reading could block. An embedded
  // NUL is refused since c_str() would silently cut the path there.
  if (name.empty() || name.find('\0') != std::string::npos ||
      ::lstat(name.c_str(), &examined) != 0 || !RegularWithin(examined, maximum)) {
    return base::Fail("regular bounded bulk source required");
  }
  // O_NOFOLLOW makes the open fail if the last part of the path has become a symbolic link since
  // lstat.
  base::UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::Fail("bulk source unavailable");
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !RegularWithin(opened, maximum)) {
    return base::Fail("regular bounded bulk source required");
  }
  // Device and inode together identify a file, so this catches a path that was replaced by another
  // regular file between lstat and open.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return base::Fail("bulk source identity changed");
  }
  primitives::Sha256Behind hasher;
  base::SecureBytes buffer(kMaxChunk);
  uint64_t total = 0;
  while (true) {
    const ssize_t n = ReadSome(file.get(), buffer);
    if (n < 0) return base::Fail("bulk source digest failed");
    if (n == 0) break;
    hasher.Update(base::ByteSpan(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  // A file that grew or shrank while it was hashed is refused: if 100 bytes were examined and 120
  // were read, the digest would not belong to the size first seen.
  if (total != static_cast<uint64_t>(examined.st_size)) {
    return base::Fail("bulk source digest failed");
  }
  // Stream reads this same descriptor from the start. Because the path is not opened again, a
  // later rename or replacement there does not change which file is sent.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return base::Fail("bulk source rewind failed");
  const auto digest = hasher.Final();
  Manifest manifest{.TransferID = std::string(transfer_id),
                    .Direction = direction,
                    .TotalSize = total,
                    .SHA256 = base::Bytes(digest.begin(), digest.end())};
  // This is also where the caller's transfer ID and direction are first checked.
  if (!manifest.Validate(maximum)) return base::Fail("bulk source manifest rejected");
  return std::unique_ptr<PreparedFile>(new PreparedFile(std::move(manifest), std::move(file)));
}

base::Status PreparedFile::Close() {
  // Closing without an open descriptor succeeds, so owners can call this even after Stream has
  // closed the file.
  if (!file_) return base::Ok();
  if (file_.Close() != 0) return base::Fail("bulk source close failed");
  return base::Ok();
}

base::Status PreparedFile::Stream(const base::Context& ctx, const SendFunc& send,
                                  const ProgressFunc& progress,
                                  const std::shared_ptr<continuous::Clock>& clock) {
  // Closes the source on every return, errors included, so a PreparedFile can be streamed only
  // once.
  struct Closer {
    PreparedFile* file;
    ~Closer() { (void)file->Close(); }
  } closer{this};
  if (!file_ || !send) return base::Fail("prepared bulk source unavailable");
  continuous::Clock& bound_clock = clock ? *clock : *continuous::SystemClock();
  const Manifest& m = manifest_;
  Message open{.Kind = kOpen,
               .TransferID = m.TransferID,
               .Direction = m.Direction,
               .TotalSize = m.TotalSize,
               .SHA256 = m.SHA256};
  TW_RETURN_IF_ERROR(send(ctx, open));
  uint64_t sent = 0;
  auto report = [&] {
    if (progress) {
      progress(Progress{.TransferID = m.TransferID,
                        .Direction = m.Direction,
                        .Bytes = sent,
                        .TotalSize = m.TotalSize,
                        .SHA256 = m.SHA256});
    }
  };
  // Reports 0 bytes before the first chunk, so that an empty file also gets a progress call.
  report();
  // Beside the sealing and sending, so that the check that the source did not change costs the
  // sender no time of its own.
  primitives::Sha256Behind hasher;
  // One chunk message, read into in place, serves the whole file: a chunk costs no allocation.
  Message chunk{.Kind = kChunk, .TransferID = m.TransferID, .Direction = m.Direction};
  chunk.Data.reserve(kMaxChunk);
  while (true) {
    // Checked once for each chunk, before the read. The notice to the peer goes out under its own
    // context because ctx has already ended.
    if (auto err = ctx.Err()) {
      bestEffortCancel(bound_clock, send, m, "caller_cancelled");
      return base::Fail(*err);
    }
    // The previous pass cut the buffer to the bytes it read, so it is brought back to full length
    // within the reserved capacity.
    chunk.Data.resize(kMaxChunk);
    const ssize_t n = ReadSome(file_.get(), chunk.Data);
    if (n < 0) {
      bestEffortCancel(bound_clock, send, m, "io_failed");
      return base::Fail("bulk source read failed");
    }
    if (n == 0) break;
    chunk.Data.resize(static_cast<size_t>(n));
    hasher.Update(chunk.Data);
    // The offset is the number of bytes sent before this chunk. Chunks of 1000, 1000 and 500 bytes
    // carry 0, 1000 and 2000, and the receiver refuses any offset that differs from its own count.
    chunk.Offset = sent;
    // A failed send returns without a cancel message, which would have to go through the same send
    // function.
    TW_RETURN_IF_ERROR(send(ctx, chunk));
    sent += static_cast<uint64_t>(n);
    report();
  }
  const auto digest = hasher.Final();
  // The chunks are already out, so a changed source is handled by holding back the finish: the
  // peer gets a cancel instead and drops its partial file. The digest also catches edits that
  // leave the length as it was.
  if (sent != m.TotalSize || !SameDigest(digest, m.SHA256)) {
    bestEffortCancel(bound_clock, send, m, "source_changed");
    return base::Fail("bulk source changed during transfer");
  }
  // The finish repeats the manifest fields of the open, and the receiver compares them again. Ok
  // from here means that the finish was sent, not that the peer has verified the file.
  open.Kind = kFinish;
  return send(ctx, open);
}

base::Result<std::unique_ptr<ReceiveStore>> NewReceiveStore(std::string_view root, uint64_t maximum,
                                                            size_t max_active) {
  if (maximum < 1 || maximum > kMaxSize || max_active < 1 || max_active > 64) {
    return base::Fail("bounded bulk receive store required");
  }
  // Paths built from the root are later passed as C strings, which would end at an embedded NUL.
  if (root.find('\0') != std::string_view::npos) return base::Fail("bulk receive root unavailable");
  auto directory = ownerfile::EnsureDirectory(root);
  if (!directory) return base::Fail("bulk receive root unavailable");
  return std::unique_ptr<ReceiveStore>(new ReceiveStore(*directory, maximum, max_active));
}

base::Status ReceiveStore::Expect(const Manifest& manifest) {
  if (!manifest.Validate(maximum_)) return base::Fail("bulk receive manifest rejected");
  std::lock_guard lock(mu_);
  if (transfers_.contains(manifest.TransferID)) return base::Fail("bulk transfer already exists");
  // Only prepared and active transfers use up capacity. With a limit of 2, one active and five
  // verified transfers still leave room for one more, though the finished ones keep their IDs
  // taken until Release.
  const size_t active = std::count_if(transfers_.begin(), transfers_.end(), [](const auto& t) {
    return t.second.state == kPrepared || t.second.state == kActive;
  });
  if (active >= max_active_) return base::Fail("bulk receive capacity reached");
  const std::string stem = root_ + "/" + transferFileStem(manifest.TransferID);
  // The entry is created only after all checks, so a refused call leaves nothing behind. No file
  // exists yet; the open message creates it.
  receiveTransfer& transfer = transfers_[manifest.TransferID];
  transfer.manifest = manifest;
  transfer.state = kPrepared;
  transfer.partial = stem + ".partial";
  transfer.complete = stem + ".complete";
  return base::Ok();
}

void ReceiveStore::cancelLocked(receiveTransfer& transfer, std::string_view state,
                                std::string_view code) {
  // The background sync works on the file's descriptor, so it is dropped before that descriptor is
  // closed. Otherwise it could act on a closed number, or on one reused for another file.
  transfer.synced.reset();
  transfer.file.Reset();
  transfer.hash.reset();
  ::unlink(transfer.partial.c_str());
  ::unlink(transfer.complete.c_str());
  // The byte count is left as it was, so Status still shows how far the transfer got.
  transfer.state = state;
  transfer.errCode = code;
}

base::Result<std::optional<Message>> ReceiveStore::Receive(const base::Context& ctx,
                                                           const Message& message) {
  if (ctx.Done() || !cspbulk::Validate(message)) return base::Fail("bulk receive record rejected");
  std::lock_guard lock(mu_);
  auto it = transfers_.find(message.TransferID);
  // An ID that was not announced through Expect, or a message for the other direction, is refused
  // without changing any transfer.
  if (it == transfers_.end() || it->second.manifest.Direction != message.Direction) {
    return base::Fail("bulk receive authority unavailable");
  }
  return receiveLocked(it->second, message);
}

base::Result<std::optional<Message>> ReceiveStore::receiveLocked(receiveTransfer& t,
                                                                 const Message& m) {
  const Manifest& manifest = t.manifest;
  switch (m.Kind) {
    case kOpen: {
      // A mismatch leaves the transfer prepared, so the store can still accept a matching open
      // later.
      if (t.state != kPrepared || m.TotalSize != manifest.TotalSize ||
          !SameDigest(m.SHA256, manifest.SHA256)) {
        return base::Fail("bulk open does not match prepared manifest");
      }
      // O_EXCL refuses a file that already exists at this path instead of writing into it. The
      // failure branch then unlinks that leftover, so the ID can be tried again after Release and
      // a new Expect. Mode 0600 gives access to the owner only.
      t.file.Reset(
          ::open(t.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!t.file) {
        cancelLocked(t, kFailed, "io_failed");
        return base::Fail("bulk partial file create failed");
      }
      t.hash = std::make_unique<primitives::Sha256Behind>();
      t.synced = std::make_unique<base::SyncBehind>();
      t.state = kActive;
      return std::optional<Message>();
    }
    case kChunk: {
      // Chunks must arrive in order without gaps or repeats. The room left is found by
      // subtraction, which cannot wrap since t.bytes never passes TotalSize: with 2000 of 2500
      // bytes written, a chunk of 600 exceeds the remaining 500 and is refused.
      if (t.state != kActive || !t.file || m.Offset != t.bytes ||
          m.Data.size() > manifest.TotalSize - t.bytes) {
        return base::Fail("bulk chunk sequence rejected");
      }
      if (!WriteAll(t.file.get(), m.Data)) {
        cancelLocked(t, kFailed, "io_failed");
        return base::Fail("bulk partial write failed");
      }
      t.behind.Wrote(t.file.get(), static_cast<int64_t>(m.Data.size()));
      t.synced->Wrote(t.file.get(), static_cast<int64_t>(m.Data.size()));
      t.hash->Update(m.Data);
      t.bytes += m.Data.size();
      return std::optional<Message>();
    }
    case kFinish: {
      // Unlike a refused open or chunk, a refused finish ends the transfer and removes its files.
      // This includes a finish that comes before the open or before all bytes have arrived.
      if (t.state != kActive || !t.file || m.TotalSize != manifest.TotalSize ||
          m.TotalSize != t.bytes || !SameDigest(m.SHA256, manifest.SHA256)) {
        cancelLocked(t, kFailed, "integrity_failed");
        return base::Fail("bulk finish does not match received bytes");
      }
      // The hash covers the bytes in file order because chunks are accepted only at the next
      // offset. It is compared with the manifest given to Expect.
      const bool intact = SameDigest(t.hash->Final(), manifest.SHA256);
      t.hash.reset();
      if (!intact) {
        cancelLocked(t, kFailed, "integrity_failed");
        return base::Fail("bulk receive digest mismatch");
      }
      // What the task behind the writer has not yet made durable is this sync's.
      t.synced.reset();
      // The data is synced before the rename, so that after a crash the final name does not stand
      // for contents that never reached the disk.
      if (::fsync(t.file.get()) != 0) {
        cancelLocked(t, kFailed, "io_failed");
        return base::Fail("bulk partial sync failed");
      }
      // The result matters because some file systems report a delayed write error only at close.
      if (t.file.Close() != 0) {
        cancelLocked(t, kFailed, "io_failed");
        return base::Fail("bulk partial close failed");
      }
      // Both names lie in the same directory, so the rename is atomic: the final name shows either
      // no file or the whole verified one.
      if (::rename(t.partial.c_str(), t.complete.c_str()) != 0) {
        cancelLocked(t, kFailed, "io_failed");
        return base::Fail("bulk verified file publish failed");
      }
      t.state = kVerified;
      // The sender's controller compares direction, size and digest with its own record, so the
      // acknowledgement has to carry all of them.
      return std::optional<Message>(Message{.Kind = kAck,
                                            .TransferID = manifest.TransferID,
                                            .Direction = manifest.Direction,
                                            .TotalSize = manifest.TotalSize,
                                            .SHA256 = manifest.SHA256});
    }
    case kCancel:
      cancelLocked(t, kCancelled, m.CancelCode);
      return std::optional<Message>();
    // Acknowledgement and ready messages are meant for the sending side, so the store refuses
    // them.
    default:
      return base::Fail("bulk receive role rejected");
  }
}

base::Result<Progress> ReceiveStore::statusLocked(std::string_view transfer_id) {
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) return base::Fail("bulk transfer unavailable");
  const receiveTransfer& t = it->second;
  // Path is filled only in the verified state, so a caller does not get the name of a file that is
  // incomplete or already removed.
  return Progress{.TransferID = t.manifest.TransferID,
                  .Direction = t.manifest.Direction,
                  .State = t.state,
                  .Bytes = t.bytes,
                  .TotalSize = t.manifest.TotalSize,
                  .SHA256 = t.manifest.SHA256,
                  .Path = t.state == kVerified ? t.complete : std::string(),
                  .ErrorCode = t.errCode};
}

base::Result<Progress> ReceiveStore::Status(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  return statusLocked(transfer_id);
}

base::Result<std::string> ReceiveStore::VerifiedPath(std::string_view transfer_id) {
  auto status = Status(transfer_id);
  if (!status || status->State != kVerified || status->Path.empty()) {
    return base::Fail("verified bulk file unavailable");
  }
  struct stat st {};
  // The file on disk is looked at again because it may have changed since it was published. Only
  // type and size are compared; the digest is not computed again.
  if (::lstat(status->Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != status->TotalSize) {
    return base::Fail("verified bulk file identity rejected");
  }
  return std::move(status->Path);
}

base::Status ReceiveStore::Cancel(std::string_view transfer_id, std::string_view code) {
  if (!validCancelCode(code)) return base::Fail("bulk cancel code rejected");
  std::lock_guard lock(mu_);
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) return base::Fail("bulk transfer unavailable");
  // The entry stays in the map, so Status can still report the state and code, and the ID is not
  // free until Release.
  cancelLocked(it->second, kCancelled, code);
  return base::Ok();
}

base::Status ReceiveStore::Release(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(transfer_id);
  if (it == transfers_.end()) return base::Fail("bulk transfer unavailable");
  // This removes a verified file as well, so its contents must be moved or copied away before the
  // release.
  cancelLocked(it->second, kCancelled, "caller_cancelled");
  transfers_.erase(it);
  return base::Ok();
}

void ReceiveStore::Close() {
  std::lock_guard lock(mu_);
  // Verified files that were not taken away are deleted too. With the map empty, later lookups
  // report the transfers as unavailable.
  for (auto& [id, transfer] : transfers_) cancelLocked(transfer, kCancelled, "session_closed");
  transfers_.clear();
}

}  // namespace cspbulk
