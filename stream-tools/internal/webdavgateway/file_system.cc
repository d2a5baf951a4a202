#include "stream-tools/internal/webdavgateway/file_system.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/io.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace webdavgateway {
namespace {

using readonlyfs::kMaxPageEntries;

constexpr int64_t kChunk = 32768;
constexpr int64_t kWindow = 8 * kChunk;
// On a share of this computer the window is topped up once this many of its chunks are missing.
constexpr size_t kCheapRefill = kWindow / kChunk / 2;
constexpr auto kChunkTimeout = std::chrono::seconds(20);
// A worker with nothing to do for this long ends; the next burst of reads starts new ones.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
constexpr int64_t kPagesAhead = 8;
// On a share of this computer a page costs its CPU alone, so as many are fetched at once as there
// are processors for them beside the sender and the router, but never fewer than elsewhere: a
// listing of 10,000 entries is 101 pages, each a read and stat of the whole folder.
const int64_t kLocalPagesAhead = std::clamp<int64_t>(
    static_cast<int64_t>(std::thread::hardware_concurrency()) - 2, kPagesAhead, 2 * kPagesAhead);
constexpr size_t kMaxBuffered = 10000;

struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// Common types only; anything else is served as octet-stream.
constexpr std::array kMediaTypes = {
    MediaType{".css", "text/css; charset=utf-8"},
    MediaType{".csv", "text/csv; charset=utf-8"},
    MediaType{".gif", "image/gif"},
    MediaType{".htm", "text/html; charset=utf-8"},
    MediaType{".html", "text/html; charset=utf-8"},
    MediaType{".jpeg", "image/jpeg"},
    MediaType{".jpg", "image/jpeg"},
    MediaType{".js", "text/javascript; charset=utf-8"},
    MediaType{".json", "application/json"},
    MediaType{".md", "text/markdown; charset=utf-8"},
    MediaType{".mov", "video/quicktime"},
    MediaType{".mp3", "audio/mpeg"},
    MediaType{".mp4", "video/mp4"},
    MediaType{".pdf", "application/pdf"},
    MediaType{".png", "image/png"},
    MediaType{".svg", "image/svg+xml"},
    MediaType{".txt", "text/plain; charset=utf-8"},
    MediaType{".wasm", "application/wasm"},
    MediaType{".webp", "image/webp"},
    MediaType{".xml", "text/xml; charset=utf-8"},
    MediaType{".zip", "application/zip"},
};

bool DeadlinePassed(const base::Context& ctx) {
  std::optional<base::Error> err = ctx.Err();
  return err && base::Is(*err, base::ErrDeadlineExceeded);
}

}  // namespace

// The outcome of one chunk fetch. Guarded by the mutex of the file's ReadAhead.
struct ChunkResult {
  bool taken = false;  // a fetch has begun to read it
  bool ready = false;
  base::Result<base::Bytes> result;
};

// The outcome of one listing page fetched ahead. Guarded like ChunkResult.
struct PageResult {
  bool ready = false;
  base::Result<readonlyfs::Page> result;
};

// What one open file shares with its running fetches: they report here, and Read and Close wait
// here.
struct ReadAhead {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Threads that run chunk fetches for every file of one file system. A fetch blocks on the share
// for as long as the share takes, so each fetch that is to start at once gets a thread of its own:
// a new worker is started whenever no idle one is left, and idle workers end after a while. The
// other fetches handed over with it are run by whichever worker is free first.
class ChunkWorkers {
 public:
  ChunkWorkers() = default;
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;

  ~ChunkWorkers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      for (std::thread& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }

  // Queues the tasks and sees that `workers` of them start at once, each on an idle worker or a
  // new one; the others wait for the first worker that finishes.
  void Submit(std::vector<std::function<void()>> tasks, size_t workers) {
    std::vector<std::thread> ended;
    std::vector<std::function<void()>> inline_tasks;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      workers = std::min(workers, tasks.size());
      for (auto& task : tasks) tasks_.push_back(std::move(task));
      // Idle workers woken already by an earlier call may not have taken their task yet.
      const size_t spare = idle_ > waking_ ? static_cast<size_t>(idle_ - waking_) : 0;
      const size_t woken = std::min(workers, spare);
      waking_ += static_cast<int>(woken);
      for (size_t i = 0; i < woken; ++i) cv_.notify_one();
      for (size_t i = woken; i < workers; ++i) {
        try {
          std::thread t([this] { Run(); });
          threads_.emplace(t.get_id(), std::move(t));
        } catch (const std::system_error&) {
          // Out of threads: a busy worker takes the fetches later; with none at all the caller
          // runs them, so that no file waits for a fetch that never starts.
          if (threads_.empty()) {
            inline_tasks.assign(std::make_move_iterator(tasks_.begin()),
                                std::make_move_iterator(tasks_.end()));
            tasks_.clear();
          }
          break;
        }
      }
    }
    for (std::thread& t : ended) t.join();
    for (auto& task : inline_tasks) task();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kWorkerIdle, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (waking_ > 0) --waking_;
      if (tasks_.empty()) {
        if (stopping_) return;
        if (!woke) break;
        continue;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    // Idle for long enough: hand this thread to the next Submit for joining.
    auto it = threads_.find(std::this_thread::get_id());
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int waking_ = 0;  // idle workers told to wake that have not yet done so
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
};

FileSystem::FileSystem(readonlyfs::Backend* backend, WarningFunc warning,
                       std::shared_ptr<continuous::Clock> clock)
    : backend_(backend),
      warning_(std::move(warning)),
      cheap_(backend->Cheap()),
      clock_(clock ? std::move(clock) : continuous::SystemClock()),
      workers_(std::make_unique<ChunkWorkers>()) {}

FileSystem::~FileSystem() = default;

std::string ContentType(const readonlyfs::Entry& entry) {
  if (entry.link || !entry.unsupported.empty()) return "application/x-tarnwick-unsupported";
  std::string_view name = entry.name;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const MediaType& m : kMediaTypes) {
      if (m.ext == ext) return std::string(m.type);
    }
  }
  return "application/octet-stream";
}

std::string ETag(const readonlyfs::Entry& entry) {
  if (!entry.version.empty()) return "\"" + entry.version + "\"";
  int64_t nanos = 0;
  if (entry.modified) nanos = entry.modified->seconds * 1000000000 + entry.modified->nanoseconds;
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx%llx\"", static_cast<unsigned long long>(nanos),
                static_cast<unsigned long long>(entry.directory ? 0 : entry.size));
  return buf;
}

base::Error FileSystem::failure(const base::Context& ctx, const base::Error& err) const {
  if (base::Is(err, readonlyfs::ErrNotFound) || base::Is(err, ErrNotExist)) return ErrNotExist;
  if (warning_) warning_(err);
  if (base::Is(err, readonlyfs::ErrTimeout) || base::Is(err, base::ErrDeadlineExceeded) ||
      DeadlinePassed(ctx)) {
    return readonlyfs::ErrTimeout;
  }
  return ErrPermission;
}

base::Result<readonlyfs::Entry> FileSystem::Stat(const base::Context& ctx, std::string_view name,
                                                 EntryTable* entries) const {
  std::optional<std::string> rel = relative(name);
  if (!rel) return base::Fail(ErrPermission);
  if (entries) {
    if (auto it = entries->find(*rel); it != entries->end()) return it->second;
  }
  base::Result<readonlyfs::Entry> entry = backend_->Stat(ctx, *rel);
  if (!entry) return base::Fail(failure(ctx, entry.error()));
  if (entries) entries->emplace(*rel, *entry);
  return entry;
}

base::Result<std::unique_ptr<RemoteFile>> FileSystem::OpenFile(const base::Context& ctx,
                                                               std::string_view name,
                                                               bool metadata_only,
                                                               EntryTable* entries) const {
  std::optional<std::string> rel = relative(name);
  if (!rel) return base::Fail(ErrPermission);
  readonlyfs::Entry entry;
  if (entries && entries->contains(*rel)) {
    entry = entries->find(*rel)->second;
  } else {
    base::Result<readonlyfs::Entry> stated = backend_->Stat(ctx, *rel);
    if (!stated) return base::Fail(failure(ctx, stated.error()));
    entry = std::move(*stated);
  }
  if (!metadata_only) {
    if (base::Status ok = backend_->Check(ctx, *rel); !ok) {
      return base::Fail(failure(ctx, ok.error()));
    }
  }
  return std::unique_ptr<RemoteFile>(
      new RemoteFile(ctx, this, std::move(*rel), std::move(entry), metadata_only, entries));
}

RemoteFile::RemoteFile(const base::Context& ctx, const FileSystem* fs, std::string name,
                       readonlyfs::Entry entry, bool metadata_only, EntryTable* entries)
    : ctx_(ctx),
      fs_(fs),
      name_(std::move(name)),
      entry_(std::move(entry)),
      metadata_only_(metadata_only),
      entries_(entries),
      read_ahead_(std::make_shared<ReadAhead>()) {
  std::tie(read_ctx_, stop_reads_) = base::Context::WithCancel(ctx_);
}

RemoteFile::~RemoteFile() { Close(); }

void RemoteFile::Close() {
  if (closed_) return;
  closed_ = true;
  if (stop_reads_) stop_reads_();
  cache_.clear();
  pages_ahead_.clear();
  std::unique_lock lock(read_ahead_->mu);
  read_ahead_->cv.wait(lock, [&] { return read_ahead_->running == 0; });
}

base::Result<readonlyfs::Entry> RemoteFile::Stat() const {
  if (closed_) return base::Fail(ErrFileClosed);
  return entry_;
}

std::function<void()> RemoteFile::FetchTask(int64_t chunk_offset,
                                            std::shared_ptr<ChunkResult> slot) {
  {
    std::lock_guard lock(read_ahead_->mu);
    ++read_ahead_->running;
  }
  int64_t length = std::min(kChunk, entry_.size - chunk_offset);
  return [backend = fs_->backend_, clock = fs_->clock_, cheap = fs_->cheap_, read_ctx = read_ctx_,
          name = name_, version = entry_.version, chunk_offset, length, slot = std::move(slot),
          shared = read_ahead_] {
    {
      std::lock_guard lock(shared->mu);
      if (slot->taken) {
        // The reader of the file read it itself rather than wait for this fetch to start.
        --shared->running;
        shared->cv.notify_all();
        return;
      }
      slot->taken = true;
    }
    base::Result<base::Bytes> got;
    if (cheap) {
      // A share of this computer is read without a bound of its own, as the chunk under the
      // position is: its read looks at the context only before and after its few system calls,
      // so a bound could not cut it short, and taking one for each chunk put every fetch of
      // every file through the one deadline service.
      got = backend->Read(read_ctx, name, version, chunk_offset, length);
    } else {
      auto [chunk_ctx, cancel] = continuous::WithTimeout(*clock, read_ctx, kChunkTimeout);
      got = backend->Read(chunk_ctx, name, version, chunk_offset, length);
      cancel();
    }
    std::lock_guard lock(shared->mu);
    slot->result = std::move(got);
    slot->ready = true;
    --shared->running;
    shared->cv.notify_all();
  };
}

void RemoteFile::StartPageFetch(int64_t page_offset, std::shared_ptr<PageResult> slot) {
  {
    std::lock_guard lock(read_ahead_->mu);
    ++read_ahead_->running;
  }
  std::vector<std::function<void()>> task;
  task.push_back([backend = fs_->backend_, read_ctx = read_ctx_, name = name_,
                  version = dir_version_, page_offset, slot = std::move(slot),
                  shared = read_ahead_] {
    base::Result<readonlyfs::Page> got =
        backend->List(read_ctx, name, version, page_offset, kMaxPageEntries);
    std::lock_guard lock(shared->mu);
    slot->result = std::move(got);
    slot->ready = true;
    --shared->running;
    shared->cv.notify_all();
  });
  fs_->workers_->Submit(std::move(task), 1);
}

base::Result<readonlyfs::Page> RemoteFile::NextPage() {
  if (dir_version_.empty()) return fs_->backend_->List(ctx_, name_, "", pages_, kMaxPageEntries);
  // Pages fetched for offsets the listing has passed, or off the grid after a page cut short,
  // are of no use; a fetch still running for one finishes into a slot that only it holds.
  std::erase_if(pages_ahead_, [&](const auto& kv) {
    return kv.first < pages_ || (kv.first - pages_) % kMaxPageEntries != 0;
  });
  // A share of this computer fetches its whole window from the second page on: with the window
  // doubling from one, a listing of 10,000 entries waited for four pages in a row before eight
  // were under way.
  if (fs_->cheap_) page_window_ = kLocalPagesAhead;
  for (int64_t k = 0; k < page_window_; ++k) {
    const int64_t at = pages_ + k * kMaxPageEntries;
    if (pages_ahead_.contains(at)) continue;
    auto slot = std::make_shared<PageResult>();
    pages_ahead_.emplace(at, slot);
    StartPageFetch(at, std::move(slot));
  }
  page_window_ = std::min(page_window_ * 2, kPagesAhead);
  std::shared_ptr<PageResult> slot = pages_ahead_.at(pages_);
  {
    base::Subscription wake = ctx_.OnDone([shared = read_ahead_.get()] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(read_ahead_->mu);
    read_ahead_->cv.wait(lock, [&] { return slot->ready || ctx_.Done(); });
  }
  pages_ahead_.erase(pages_);
  // Once ready a slot is written no more. A page that failed because the request ended is the
  // request's failure, not the share's.
  if (!slot->ready || (!slot->result && ctx_.Done())) return base::Fail(*ctx_.Err());
  return std::move(slot->result);
}

base::Status RemoteFile::Readable() const {
  if (closed_) return base::Fail(ErrFileClosed);
  if (metadata_only_ || entry_.link || !entry_.unsupported.empty()) {
    return base::Fail(ErrPermission);
  }
  if (entry_.directory) return base::Fail(ErrInvalid);
  return base::Ok();
}

void RemoteFile::TopUpWindow(int64_t base_offset) {
  // Chunks outside the window are forgotten; a fetch still running for one finishes into a slot
  // that only it holds.
  std::erase_if(cache_, [&](const auto& kv) {
    return kv.first < base_offset || kv.first >= base_offset + kWindow;
  });
  // On a share of this computer the chunk under the position is read by the reader itself (see
  // CurrentChunk), the rest of the window ahead on the workers.
  const int64_t ahead_from = fs_->cheap_ ? base_offset + kChunk : base_offset;
  std::vector<int64_t> missing;
  bool any_ahead = false;
  for (int64_t at = ahead_from; at < base_offset + kWindow && at < entry_.size; at += kChunk) {
    if (cache_.contains(at)) {
      any_ahead = true;
    } else {
      missing.push_back(at);
    }
  }
  // There a window that has chunks ahead is topped up once half of it has gone, and only one
  // worker is woken for the fetches, each worker going on with the next when it is done: waking
  // one for every chunk had cost the reader, who also sends, a quarter of its time. A window with
  // nothing ahead is fetched on a worker per chunk.
  size_t workers = missing.size();
  if (fs_->cheap_ && any_ahead) {
    if (missing.size() < kCheapRefill) return;
    workers = 1;
  }
  if (missing.empty()) return;
  std::vector<std::function<void()>> tasks;
  for (int64_t at : missing) {
    auto slot = std::make_shared<ChunkResult>();
    cache_.emplace(at, slot);
    tasks.push_back(FetchTask(at, std::move(slot)));
  }
  fs_->workers_->Submit(std::move(tasks), workers);
}

base::Result<std::shared_ptr<ChunkResult>> RemoteFile::CurrentChunk() {
  const int64_t base_offset = offset_ - offset_ % kChunk;
  TopUpWindow(base_offset);
  // A share of this computer answers at once: a chunk that is not there yet, or whose fetch has
  // not begun, is read here rather than waited for, since a worker takes longer to wake than the
  // read takes and the window holds too little to hide that. Each read costs the share's checks
  // of the whole path, several times what its bytes cost to copy, which is why the rest of the
  // window is read ahead on the workers while the reader sends.
  auto [it, fresh] = cache_.try_emplace(base_offset);
  if (fresh) it->second = std::make_shared<ChunkResult>();
  std::shared_ptr<ChunkResult> slot = it->second;
  bool ready = false;
  bool here = false;
  {
    std::lock_guard lock(read_ahead_->mu);
    ready = slot->ready;
    if (!ready && fs_->cheap_ && !slot->taken) slot->taken = here = true;
  }
  if (here) {
    base::Result<base::Bytes> got = fs_->backend_->Read(
        read_ctx_, name_, entry_.version, base_offset, std::min(kChunk, entry_.size - base_offset));
    std::lock_guard lock(read_ahead_->mu);
    slot->result = std::move(got);
    slot->ready = ready = true;
  }
  if (!ready) {
    base::Subscription wake = ctx_.OnDone([shared = read_ahead_.get()] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(read_ahead_->mu);
    read_ahead_->cv.wait(lock, [&] { return slot->ready || ctx_.Done(); });
  }
  // Once ready a slot is written no more, so it is read without the lock. A chunk that failed
  // because the request ended is no failure of the share: the request's own failure is answered
  // and nothing is reported. Any other failed chunk stays failed while it is in the window.
  if (!slot->ready || (!slot->result && ctx_.Done())) return base::Fail(*ctx_.Err());
  if (!slot->result) return base::Fail(fs_->failure(ctx_, slot->result.error()));
  if (static_cast<size_t>(offset_ - base_offset) >= slot->result->size()) {
    return base::Fail(ErrUnexpectedEOF);
  }
  return slot;
}

base::Result<size_t> RemoteFile::Read(base::MutableByteSpan buffer) {
  TW_RETURN_IF_ERROR(Readable());
  if (buffer.empty() || offset_ >= entry_.size) return size_t{0};
  TW_ASSIGN_OR_RETURN(std::shared_ptr<ChunkResult> slot, CurrentChunk());
  const base::Bytes& data = *slot->result;
  size_t p = static_cast<size_t>(offset_ % kChunk);
  size_t n = std::min(data.size() - p, buffer.size());
  std::memcpy(buffer.data(), data.data() + p, n);
  offset_ += static_cast<int64_t>(n);
  return n;
}

base::Result<base::Bytes> RemoteFile::ReadChunk(size_t max) {
  TW_RETURN_IF_ERROR(Readable());
  if (max == 0 || offset_ >= entry_.size) return base::Bytes();
  TW_ASSIGN_OR_RETURN(std::shared_ptr<ChunkResult> slot, CurrentChunk());
  base::Bytes& data = *slot->result;
  const int64_t base_offset = offset_ - offset_ % kChunk;
  size_t p = static_cast<size_t>(offset_ - base_offset);
  size_t n = std::min(data.size() - p, max);
  base::Bytes out;
  if (p == 0 && n == data.size()) {
    // The whole chunk is taken: it leaves the window instead of being copied. Reading it again
    // after a seek back fetches it again, pinned to the same version.
    out = std::move(data);
    cache_.erase(base_offset);
  } else {
    out.assign(data.begin() + static_cast<ptrdiff_t>(p),
               data.begin() + static_cast<ptrdiff_t>(p + n));
  }
  offset_ += static_cast<int64_t>(n);
  return out;
}

bool RemoteFile::ChunkReady() const {
  auto it = cache_.find(offset_ - offset_ % kChunk);
  // A chunk of a share of this computer that is not fetched yet is read at once.
  if (it == cache_.end()) return fs_->cheap_;
  std::lock_guard lock(read_ahead_->mu);
  return it->second->ready;
}

base::Result<int64_t> RemoteFile::Seek(int64_t offset, int whence) {
  if (closed_) return base::Fail(ErrFileClosed);
  int64_t from = 0;
  if (whence == 1) {
    from = offset_;
  } else if (whence == 2) {
    from = entry_.size;
  } else if (whence != 0) {
    return base::Fail(ErrInvalid);
  }
  int64_t result = 0;
  if (__builtin_add_overflow(from, offset, &result) || result < 0) return base::Fail(ErrInvalid);
  offset_ = result;
  return result;
}

base::Result<std::vector<readonlyfs::Entry>> RemoteFile::Readdir(int count) {
  if (closed_) return base::Fail(ErrFileClosed);
  if (!entry_.directory) return base::Fail(ErrInvalid);
  while (true) {
    if (dir_done_ || (count > 0 && dir_items_.size() >= static_cast<size_t>(count))) {
      if (dir_items_.empty() && count >= 1) return base::Fail(base::ErrEOF);
      size_t n =
          count <= 0 ? dir_items_.size() : std::min(dir_items_.size(), static_cast<size_t>(count));
      std::vector<readonlyfs::Entry> out(std::make_move_iterator(dir_items_.begin()),
                                         std::make_move_iterator(dir_items_.begin() + n));
      dir_items_.erase(dir_items_.begin(), dir_items_.begin() + n);
      return out;
    }
    base::Result<readonlyfs::Page> page = NextPage();
    if (!page) return base::Fail(fs_->failure(ctx_, page.error()));
    if (!dir_version_.empty() && page->version != dir_version_) {
      return base::Fail(fs_->failure(ctx_, readonlyfs::ErrChanged));
    }
    dir_version_ = page->version;
    for (readonlyfs::Entry& e : page->entries) {
      if (entries_) {
        if (std::optional<std::string> key = relative(JoinRelative(name_, e.name))) {
          entries_->insert_or_assign(*key, e);
        }
      }
      dir_items_.push_back(std::move(e));
    }
    if (dir_items_.size() > kMaxBuffered) return base::Fail(ErrInvalid);
    if (page->next == -1) {
      dir_done_ = true;
      pages_ahead_.clear();
    } else if (page->next > pages_) {
      pages_ = page->next;
    } else {
      return base::Fail(ErrInvalid);
    }
  }
}

}  // namespace webdavgateway
