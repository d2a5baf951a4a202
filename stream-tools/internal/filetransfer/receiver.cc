#include "stream-tools/internal/filetransfer/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/job_runner.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "base/write_behind.h"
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
// transfer bounded. Every few windows a task behind the copy makes what was written so far
// durable, so that the barrier finds little left to flush either: the flush of a gigabyte
// written back but not synced had held it 30 to 570 ms on a shared virtual disk, 2 to 20 ms
// when synced behind. Small files are left to that barrier.
constexpr int64_t kWritebackWindow = int64_t{8} << 20;
constexpr size_t kWindowsInFlight = 8;
constexpr int64_t kSyncedStep = int64_t{32} << 20;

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
  int64_t submitted = 0;                              // bytes handed to the writeback so far
  std::deque<std::pair<int64_t, int64_t>> in_flight;  // windows handed over, oldest first
  base::SyncBehind synced(kSyncedStep);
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
      synced.Wrote(fd, r.count);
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

// Writes the stage back while its small files are still being made, so that the barrier before
// publishing finds little left: after 10,000 small files it had waited as long as their whole
// transfer. It syncs through a descriptor of its own, since the file system reports a failed
// write-back once to each open description that syncs: the barrier's own descriptor still sees
// every failure. A sync starts once enough has been made since the one before.
constexpr size_t kFlushWeight = size_t{2} << 20;
constexpr size_t kFileWeight = 4096;  // what a file costs the write-back besides its bytes

class StageFlusher {
 public:
  explicit StageFlusher(const RootedDir& stage) : stage_(stage) {}
  ~StageFlusher() { Stop(); }
  StageFlusher(const StageFlusher&) = delete;
  StageFlusher& operator=(const StageFlusher&) = delete;

  // A file of `bytes` bytes was made in the stage.
  void Made(size_t bytes) {
    std::lock_guard lock(mu_);
    weight_ += bytes + kFileWeight;
    if (weight_ < kFlushWeight || stopping_) return;
    if (!started_ && !unavailable_) {
      base::Result<base::UniqueFd> fd = stage_.OpenDir(".");
      if (fd) {
        auto held = std::make_shared<base::UniqueFd>(std::move(*fd));
        started_ = static_cast<bool>(
            runner_.Start([this, held](const base::Context&) { Run(held->get()); }));
      }
      // Without a descriptor or a task the barrier alone writes the stage back.
      unavailable_ = !started_;
      return;
    }
    wake_.notify_one();
  }

  // Returns once no sync of its own runs any more.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    (void)runner_.Stop(base::JobRunner::kStopBound);
  }

 private:
  void Run(int fd) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || weight_ >= kFlushWeight; });
      if (stopping_) return;
      weight_ = 0;
      lock.unlock();
      (void)::syncfs(fd);  // a failure is the barrier's to report
      lock.lock();
    }
  }

  const RootedDir& stage_;
  std::mutex mu_;
  std::condition_variable wake_;
  size_t weight_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  bool unavailable_ = false;
  base::JobRunner runner_{base::Context::Background()};
};

// Creating a file costs several times what copying 4 KiB into it does, so the small files of a
// payload are created, filled and closed by a few tasks while the extraction reads on: one task
// making 10,000 files one after another was the slowest step of a paste. Each folder is served
// by one task, in archive order, since creations in one folder wait for each other's hold of it
// (four tasks sharing folders made files at a third of the rate of four with a folder each). What
// waits for the tasks stays below a bound, so the payload still never piles up in memory.
constexpr int64_t kSmallFile = 256 * 1024;
constexpr size_t kQueuedFileBytes = size_t{8} << 20;
constexpr size_t kFileTasks = 4;
constexpr int64_t kSmallFilesHere = 16;

class StagedFiles {
 public:
  StagedFiles(payloadCountWriter& counter, StageFlusher& flusher)
      : counter_(counter), flusher_(flusher) {}
  ~StagedFiles() { (void)Finish(); }
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Queues a whole file for exclusive creation in the folder `folder_path` of the stage, whose
  // descriptor `folder` is; waits while the queue is full.
  void Add(const std::string& folder_path, std::shared_ptr<const base::UniqueFd> folder,
           std::string leaf, std::vector<uint8_t> data) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queued_ == 0 || queued_ + data.size() <= kQueuedFileBytes; });
    auto [at, fresh] = task_of_.try_emplace(folder_path, next_task_);
    if (fresh) next_task_ = (next_task_ + 1) % kFileTasks;
    Task& task = tasks_[at->second];
    queued_ += data.size();
    ++pending_;
    task.queue.push_back(File{std::move(folder), std::move(leaf), std::move(data), next_order_++});
    if (!task.started) {
      task.started =
          static_cast<bool>(runner_.Start([this, &task](const base::Context&) { Run(task); }));
      if (!task.started) {
        // Without a task of its own the file is made here.
        File file = std::move(task.queue.back());
        task.queue.pop_back();
        lock.unlock();
        Made(file, Make(file));
        return;
      }
    }
    task.wake.notify_one();
  }

  // Set once a queued file has failed: the extraction stops at its next entry.
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

  // Returns once every queued file is made or has failed.
  void Drain() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_ == 0; });
  }

  // Drains, ends the tasks and answers the failure of the earliest file that failed.
  base::Status Finish() {
    Drain();
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    for (Task& task : tasks_) task.wake.notify_all();
    (void)runner_.Stop(base::JobRunner::kStopBound);
    std::lock_guard lock(mu_);
    if (failure_) return base::Fail(failure_->second);
    return base::Ok();
  }

 private:
  struct File {
    std::shared_ptr<const base::UniqueFd> folder;
    std::string leaf;
    std::vector<uint8_t> data;
    int64_t order = 0;
  };
  struct Task {
    std::deque<File> queue;
    std::condition_variable wake;
    bool started = false;
  };

  static base::Status Make(const File& file) {
    const int fd = ::openat(file.folder->get(), file.leaf.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
    base::UniqueFd made(fd);
    if (!file.data.empty()) {
      base::IoResult w = base::FdWriter(fd).Write(file.data);
      if (w.err) return base::Fail(*w.err);
    }
    if (made.Close() != 0) return base::Fail(readonlyfs::SystemFailure(errno));
    return base::Ok();
  }

  // Counts a file out of the queue, with its failure if it failed.
  void Made(const File& file, base::Status made) {
    if (made) {
      (void)counter_.Write(file.data);
      flusher_.Made(file.data.size());
    }
    std::lock_guard lock(mu_);
    if (!made && (!failure_ || file.order < failure_->first)) {
      failure_.emplace(file.order, made.error());
      failed_.store(true, std::memory_order_relaxed);
    }
    queued_ -= file.data.size();
    --pending_;
    room_.notify_all();
  }

  void Run(Task& task) {
    std::unique_lock lock(mu_);
    for (;;) {
      task.wake.wait(lock, [&] { return ending_ || !task.queue.empty(); });
      if (task.queue.empty()) return;
      File file = std::move(task.queue.front());
      task.queue.pop_front();
      if (failure_) {
        // The extraction fails anyway: the rest is only counted out.
        queued_ -= file.data.size();
        --pending_;
        room_.notify_all();
        continue;
      }
      lock.unlock();
      Made(file, Make(file));
      lock.lock();
    }
  }

  payloadCountWriter& counter_;
  StageFlusher& flusher_;
  std::mutex mu_;
  std::condition_variable room_;  // the queue shrank
  std::array<Task, kFileTasks> tasks_;
  std::map<std::string, size_t> task_of_;  // folder to the task that serves it
  size_t next_task_ = 0;
  size_t queued_ = 0;   // bytes of files not yet made
  size_t pending_ = 0;  // files not yet made
  int64_t next_order_ = 0;
  std::optional<std::pair<int64_t, base::Error>> failure_;
  std::atomic<bool> failed_{false};
  bool ending_ = false;
  // Last, so that it joins the tasks before what they use goes.
  base::JobRunner runner_{base::Context::Background()};
};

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

namespace {

// One extraction's running state: the folders of the stage known to exist (so that a wide folder
// costs one mkdir per entry) and their descriptors (so that each file is created beside its
// folder's held descriptor), and the staged files whose making is under way.
struct Extraction {
  const RootedDir& stage;
  TarReader& tar;
  std::vector<ReceivedEntry>& entries;
  int64_t max_entries;
  payloadCountWriter& counter;
  StagedFiles& files;
  std::set<std::string> made;
  std::set<std::string> made_files;
  int64_t small_files = 0;
  FolderCache folders{stage};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);

  // Makes the folder at `path` with its missing parents. A file queued at it or at one of its
  // ancestors is made first, so that the folder fails on it as it would after the file.
  base::Status Folder(const std::string& path) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      if (made_files.contains(path.substr(0, at))) files.Drain();
    }
    if (made_files.contains(path)) files.Drain();
    TW_RETURN_IF_ERROR(stage.MkdirAll(path, 0700));
    made.insert(path);
    return base::Ok();
  }

  // A regular file's bytes into the stage: a small one whole to the file tasks, a larger one
  // streamed here, and so the first few small ones, since a payload of a few files is not worth
  // starting tasks for.
  base::Status File(const std::string& parent, const std::string& leaf, const std::string& path,
                    int64_t size) {
    made_files.insert(path);
    if (size <= kSmallFile && ++small_files > kSmallFilesHere) {
      std::vector<uint8_t> data(static_cast<size_t>(size));
      for (size_t at = 0; at < data.size();) {
        base::IoResult r = tar.Read(base::MutableByteSpan(data.data() + at, data.size() - at));
        at += static_cast<size_t>(r.count);
        if (r.err && !(base::Is(*r.err, base::ErrEOF) && at == data.size())) {
          return base::Fail(base::Is(*r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : *r.err);
        }
      }
      TW_ASSIGN_OR_RETURN(std::shared_ptr<const base::UniqueFd> folder, folders.Hold(parent));
      files.Add(parent, std::move(folder), leaf, std::move(data));
      return base::Ok();
    }
    TW_ASSIGN_OR_RETURN(int dir, folders.Get(parent));
    const int fd =
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
    base::UniqueFd file(fd);
    TW_RETURN_IF_ERROR(CopyEntry(tar, file.get(), size, counter, buffer));
    if (file.Close() != 0) return base::Fail(readonlyfs::SystemFailure(errno));
    return base::Ok();
  }

  base::Status Entry(const TarHeader& header, int64_t count) {
    if (count > max_entries || !validArchiveName(header.name)) {
      return base::Fail(ErrUnsafeArchiveTree);
    }
    std::vector<std::string> elements = *SplitRelative(header.name);
    if (elements.size() > kMaxPayloadDepth) return base::Fail(ErrUnsafeArchiveTree);
    const bool regular =
        header.type == TarHeader::kTypeRegular || header.type == TarHeader::kTypeRegularOld;
    const bool directory = header.type == TarHeader::kTypeDirectory;
    if (!regular && !directory) return base::Fail(ErrSpecialEntry);

    std::string stage_path = elements[0];
    for (size_t i = 1; i < elements.size(); ++i) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
      stage_path += '/';
      stage_path += StageElement(elements[i]);
    }
    entries.push_back(
        ReceivedEntry{stage_path, header.name, directory, header.size, decodeMetadata(header)});
    const auto [parent, leaf] = SplitParent(stage_path);
    if (parent != "." && !made.contains(parent)) TW_RETURN_IF_ERROR(Folder(parent));
    if (!regular) {
      if (!made.contains(stage_path)) TW_RETURN_IF_ERROR(Folder(stage_path));
      return base::Ok();
    }
    if (header.size < 0 || static_cast<uint64_t>(header.size) > kMaxPayloadBytes) {
      return base::Fail(ErrInvalidFileSize);
    }
    return File(parent, leaf, stage_path, header.size);
  }
};

}  // namespace

base::Status extractInto(const base::Context& ctx, const RootedDir& stage, base::Reader& reader,
                         Receiver& receiver) {
  TarReader tar(reader);
  payloadCountWriter counter(receiver);
  StageFlusher flusher(stage);
  StagedFiles files(counter, flusher);
  Extraction extraction{stage, tar, receiver.entries_, receiver.max_entries_, counter, files};
  int64_t count = 0;
  base::Status read = base::Ok();
  while (!files.Failed()) {
    if (std::optional<base::Error> err = ctx.Err()) {
      read = base::Fail(*err);
      break;
    }
    base::Result<std::optional<TarHeader>> header = tar.Next();
    if (!header) {
      read = base::Fail(header.error());
      break;
    }
    if (!*header) break;
    read = extraction.Entry(**header, ++count);
    if (!read) break;
  }
  // A file that failed on a task came before whatever stopped the reading.
  TW_RETURN_IF_ERROR(files.Finish());
  flusher.Stop();
  TW_RETURN_IF_ERROR(read);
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
