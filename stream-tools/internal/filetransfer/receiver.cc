#include "stream-tools/internal/filetransfer/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

// Stage names are safe on any local file system, whatever names the sender chose, and two
// names that a case-insensitive or normalising file system would fold together stay apart.
std::string StageElement(std::string_view element) {
  const auto digest = primitives::Sha256(base::AsBytes(element));
  return "e-" + base::HexEncode(base::ByteSpan(digest.data(), 16));
}

// Large files are pushed towards the disk while they arrive, a window at a time, so that the
// barrier before publishing finds little left to write. Some windows stay in flight, so that the
// disk always has work queued; beyond them the copy waits, which keeps the dirty pages of one
// transfer bounded. Small files are left to that barrier.
constexpr int64_t kWritebackWindow = int64_t{8} << 20;
constexpr size_t kWindowsInFlight = 8;

void StartWriteback(int fd, int64_t from, int64_t size) {
  if (size > 0) (void)::sync_file_range(fd, from, size, SYNC_FILE_RANGE_WRITE);
}

void AwaitWriteback(int fd, int64_t from, int64_t size) {
  if (size > 0) {
    (void)::sync_file_range(
        fd, from, size,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

// Copies exactly `size` bytes of the entry into the file.
base::Status CopyEntry(TarReader& tar, int fd, int64_t size, payloadCountWriter& counter,
                       std::vector<uint8_t>& buffer) {
  base::FdWriter file(fd);
  int64_t left = size;
  int64_t written = 0;
  int64_t submitted = 0;  // bytes handed to the writeback so far
  std::deque<std::pair<int64_t, int64_t>> in_flight;  // windows handed over, oldest first
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
    base::IoResult r = tar.Read(base::MutableByteSpan(buffer.data(), want));
    if (r.count > 0) {
      const base::ByteSpan got(buffer.data(), static_cast<size_t>(r.count));
      base::IoResult w = file.Write(got);
      if (w.err) return base::Fail(*w.err);
      (void)counter.Write(got);
      left -= r.count;
      written += r.count;
      if (written - submitted >= kWritebackWindow) {
        StartWriteback(fd, submitted, written - submitted);
        in_flight.emplace_back(submitted, written - submitted);
        submitted = written;
        if (in_flight.size() > kWindowsInFlight) {
          AwaitWriteback(fd, in_flight.front().first, in_flight.front().second);
          in_flight.pop_front();
        }
      }
    }
    if (r.err) {
      if (base::Is(*r.err, base::ErrEOF) && left == 0) break;
      return base::Fail(base::Is(*r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : *r.err);
    }
  }
  if (submitted > 0) StartWriteback(fd, submitted, written - submitted);
  return base::Ok();
}

}  // namespace

bool validRelative(std::string_view path) {
  if (path.empty() || path == "." || path[0] == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  // Equal to its cleaned form: no empty, "." or ".." element and no trailing slash.
  return SplitRelative(path).has_value();
}

bool validArchiveName(std::string_view name) {
  if (name != "payload" && !name.starts_with("payload/")) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return SplitRelative(name).has_value();
}

base::Status rejectSymlinkAncestors(const RootedDir& root, const std::string& path) {
  std::optional<std::vector<std::string>> elements = SplitRelative(path);
  if (!elements) return base::Fail(ErrInvalidTransferDestination);
  std::string ancestor;
  for (size_t i = 0; i + 1 < elements->size(); ++i) {
    ancestor += (i == 0 ? "" : "/") + (*elements)[i];
    base::Result<struct stat> st = root.Lstat(ancestor);
    if (!st) {
      if (readonlyfs::IsErrno(st.error(), ENOENT)) return base::Ok();
      return base::Fail(st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
      return base::Fail(base::Error("unsafe path ancestor: " + ancestor));
    }
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Receiver>> beginReceive(const base::Context& ctx,
                                                     const RootedDir& destination,
                                                     const std::string& reserved,
                                                     int64_t max_entries) {
  if (!destination.valid() || !validRelative(reserved)) {
    return base::Fail(ErrInvalidTransferDestination);
  }
  TW_RETURN_IF_ERROR(rejectSymlinkAncestors(destination, reserved));
  if (base::Result<struct stat> st = destination.Lstat(reserved); st) {
    return base::Fail(readonlyfs::SystemFailure(EEXIST));
  } else if (!readonlyfs::IsErrno(st.error(), ENOENT)) {
    return base::Fail(st.error());
  }
  const std::string parent = SplitParent(reserved).first;
  if (parent != ".") TW_RETURN_IF_ERROR(destination.MkdirAll(parent, 0700));

  uint8_t random[12];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(random));
  const std::string leaf = ".tw-transfer-" + base::HexEncode(random);
  auto receiver = std::unique_ptr<Receiver>(new Receiver());
  receiver->max_entries_ = max_entries;
  receiver->stage_name_ = parent == "." ? leaf : parent + "/" + leaf;
  TW_ASSIGN_OR_RETURN(receiver->destination_, destination.Sub("."));
  TW_RETURN_IF_ERROR(destination.Mkdir(receiver->stage_name_, 0700));
  base::Result<RootedDir> stage = destination.Sub(receiver->stage_name_);
  if (!stage) {
    (void)destination.RemoveAll(receiver->stage_name_);
    return base::Fail(stage.error());
  }
  receiver->stage_ = std::move(*stage);

  std::promise<base::Status> result;
  receiver->result_ = result.get_future();
  Receiver* r = receiver.get();
  receiver->task_ = std::thread([r, ctx, result = std::move(result)]() mutable {
    base::Status status = extractInto(ctx, r->stage_, r->pipe_.reader(), *r);
    r->pipe_.CloseRead(status ? std::nullopt : std::optional<base::Error>(status.error()));
    result.set_value(std::move(status));
  });
  return receiver;
}

Receiver::~Receiver() {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      finished_ = true;
      pipe_.CloseWrite(base::ErrCanceled);
    }
  }
  Join();
}

void Receiver::Join() {
  if (task_.joinable()) task_.join();
}

base::IoResult Receiver::Write(base::ByteSpan data) {
  std::lock_guard lock(mu_);
  if (finished_ || data.size() > kMaxPayloadBytes - count_) return {0, ErrReceiveClosed};
  base::IoResult offered = pipe_.Offer(data);
  if (offered.err) return offered;
  // Hashed while the extraction task takes the same bytes. Should it stop part-way, the digest
  // holds bytes it never took, but then the extraction has failed (finish reports that first) or
  // the archive ended before them (this write fails and the stream with it), so the digest is
  // never compared.
  hash_.Update(data);
  base::IoResult r = pipe_.AwaitTaken();
  count_ += static_cast<uint64_t>(r.count);
  return r;
}

base::Status Receiver::finish(const Result& expected) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return base::Fail(ErrReceiveAlreadyClosed);
    finished_ = true;
    pipe_.CloseWrite();
  }
  base::Status extracted = result_.get();
  Join();
  if (!extracted) return extracted;
  const std::array<uint8_t, 32> digest = hash_.Final();
  if (count_ != expected.bytes ||
      !base::ConstantTimeEqual(base::ByteSpan(digest), base::ByteSpan(expected.sha256))) {
    return base::Fail(ErrTransferMismatch);
  }
  return base::Ok();
}

void Receiver::Abort() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    pipe_.CloseWrite(base::ErrCanceled);
  }
  (void)result_.get();
  Join();
  cleanup();
}

void Receiver::cleanup() {
  pipe_.CloseRead();
  // The task must be done with the stage before it goes.
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      finished_ = true;
      pipe_.CloseWrite(base::ErrCanceled);
    }
  }
  Join();
  if (cleaned_) return;
  cleaned_ = true;
  stage_.Close();
  (void)destination_.RemoveAll(stage_name_);
}

base::Status extractInto(const base::Context& ctx, const RootedDir& stage, base::Reader& reader,
                         Receiver& receiver) {
  TarReader tar(reader);
  payloadCountWriter counter(receiver);
  int64_t count = 0;
  // Folders of the stage known to exist, so that a wide folder costs one mkdir per entry, and
  // their descriptors, so that each file is created beside its folder's held descriptor.
  std::set<std::string> made;
  FolderCache folders(stage);
  std::vector<uint8_t> buffer(256 * 1024);
  while (true) {
    if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
    TW_ASSIGN_OR_RETURN(std::optional<TarHeader> header, tar.Next());
    if (!header) break;
    ++count;
    if (count > receiver.max_entries_ || !validArchiveName(header->name)) {
      return base::Fail(ErrUnsafeArchiveTree);
    }
    std::vector<std::string> elements = *SplitRelative(header->name);
    if (elements.size() > kMaxPayloadDepth) return base::Fail(ErrUnsafeArchiveTree);
    const bool regular =
        header->type == TarHeader::kTypeRegular || header->type == TarHeader::kTypeRegularOld;
    const bool directory = header->type == TarHeader::kTypeDirectory;
    if (!regular && !directory) return base::Fail(ErrSpecialEntry);

    std::string stage_path = elements[0];
    for (size_t i = 1; i < elements.size(); ++i) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
      stage_path += '/';
      stage_path += StageElement(elements[i]);
    }
    receiver.entries_.push_back(
        ReceivedEntry{stage_path, header->name, directory, header->size, decodeMetadata(*header)});
    const auto [parent, leaf] = SplitParent(stage_path);
    if (parent != "." && !made.contains(parent)) {
      TW_RETURN_IF_ERROR(stage.MkdirAll(parent, 0700));
      made.insert(parent);
    }

    if (regular) {
      if (header->size < 0 || static_cast<uint64_t>(header->size) > kMaxPayloadBytes) {
        return base::Fail(ErrInvalidFileSize);
      }
      TW_ASSIGN_OR_RETURN(int dir, folders.Get(parent));
      const int fd = ::openat(dir, leaf.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
      base::UniqueFd file(fd);
      TW_RETURN_IF_ERROR(CopyEntry(tar, file.get(), header->size, counter, buffer));
      if (file.Close() != 0) return base::Fail(readonlyfs::SystemFailure(errno));
    } else if (!made.contains(stage_path)) {
      TW_RETURN_IF_ERROR(stage.MkdirAll(stage_path, 0700));
      made.insert(stage_path);
    }
  }
  if (count == 0) return base::Fail(ErrEmptyArchive);
  // Staged data and names reach the disk before anything is published from them: one barrier for
  // the whole stage, where syncing file by file would cost a journal commit and a cache flush
  // each. Nothing in the stage is visible before that.
  return stage.SyncFilesystem();
}

base::IoResult countingWriter::Write(base::ByteSpan data) {
  if (data.size() > kMaxPayloadBytes - count_) return {0, ErrSenderOversized};
  base::IoResult r = out_.Write(data);
  hash_.Update(data.first(static_cast<size_t>(r.count)));
  count_ += static_cast<uint64_t>(r.count);
  return r;
}

Result countingWriter::Summary(int64_t entries) {
  Result result;
  result.bytes = count_;
  result.sha256 = hash_.Final();
  result.entries = entries;
  return result;
}

base::IoResult payloadCountWriter::Write(base::ByteSpan data) {
  receiver_.content_bytes_.fetch_add(data.size());
  return {static_cast<int64_t>(data.size()), std::nullopt};
}

}  // namespace filetransfer
