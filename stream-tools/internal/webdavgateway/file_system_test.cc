#include "stream-tools/internal/webdavgateway/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/fake_backend.h"

namespace webdavgateway {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kBound = std::chrono::seconds(30);

struct Fetch {
  int64_t offset;
  int64_t length;
  std::string version;
  std::thread::id thread;
};

// A share of one file and one folder whose chunk reads wait until the test releases them (or
// their context ends), so a test decides which fetches have finished at each point.
class GatedBackend : public readonlyfs::FakeBackend {
 public:
  GatedBackend() {
    AddDir("dir", "dir-v1");
    hook = [this](const Call& call) {
      if (call.op == "list") return onList(call);
      if (call.op == "read") return onRead(call);
      return base::Ok();
    };
  }
  void SetFile(std::string content, std::string version) {
    AddFile("file.bin", std::move(content), std::move(version));
  }
  void SetFolder(int entries, bool change_between_pages) {
    {
      std::lock_guard lock(mu);
      std::erase_if(nodes, [](const auto& node) { return node.first.starts_with("dir/"); });
    }
    AddDir("dir", "dir-v1");
    // Padded to one width, so that the share's name order is the numeric order.
    const size_t width = std::to_string(std::max(entries - 1, 0)).size();
    for (int i = 0; i < entries; ++i) {
      std::string number = std::to_string(i);
      AddFile("dir/f" + std::string(width - number.size(), '0') + number, "");
    }
    std::lock_guard lock(gate_mu_);
    change_between_pages_ = change_between_pages;
  }
  void Release(int64_t offset) {
    std::lock_guard lock(gate_mu_);
    released_.insert(offset);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(gate_mu_);
    release_all_ = true;
    cv_.notify_all();
  }
  void FailAt(int64_t offset, base::Error err) {
    std::lock_guard lock(gate_mu_);
    failures_.insert_or_assign(offset, std::move(err));
  }
  // Waits until `n` fetches have started and `running` of them are still waiting.
  bool WaitFetches(size_t n, int running) {
    std::unique_lock lock(gate_mu_);
    return cv_.wait_for(lock, kBound, [&] { return fetches_.size() >= n && running_ == running; });
  }
  // Waits until a fetch of `offset` has started, by whichever thread.
  bool WaitFetchOf(int64_t offset) {
    std::unique_lock lock(gate_mu_);
    return cv_.wait_for(lock, kBound, [&] {
      return std::any_of(fetches_.begin(), fetches_.end(),
                         [&](const Fetch& f) { return f.offset == offset; });
    });
  }
  std::vector<Fetch> fetches() {
    std::lock_guard lock(gate_mu_);
    return fetches_;
  }
  std::vector<int64_t> offsets() {
    std::lock_guard lock(gate_mu_);
    std::vector<int64_t> out;
    for (const Fetch& f : fetches_) out.push_back(f.offset);
    return out;
  }
  int running() {
    std::lock_guard lock(gate_mu_);
    return running_;
  }
  int canceled() {
    std::lock_guard lock(gate_mu_);
    return canceled_;
  }
  std::vector<int64_t> list_offsets() {
    std::lock_guard lock(gate_mu_);
    return list_offsets_;
  }

 private:
  base::Status onList(const Call& call) {
    EXPECT_EQ(call.path, "dir");
    EXPECT_EQ(call.version, call.offset == 0 ? "" : "list-dir-v1");
    bool change = false;
    {
      std::lock_guard lock(gate_mu_);
      list_offsets_.push_back(call.offset);
      change = change_between_pages_ && call.offset > 0;
    }
    if (change) Touch("dir");
    return base::Ok();
  }
  base::Status onRead(const Call& call) {
    base::Subscription wake = call.ctx.OnDone([this] {
      std::lock_guard lock(gate_mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(gate_mu_);
    EXPECT_EQ(call.path, "file.bin");
    fetches_.push_back(
        {call.offset, call.length, std::string(call.version), std::this_thread::get_id()});
    ++running_;
    cv_.notify_all();
    cv_.wait(lock,
             [&] { return release_all_ || released_.contains(call.offset) || call.ctx.Done(); });
    --running_;
    cv_.notify_all();
    if (call.ctx.Done()) {
      ++canceled_;
      return base::Fail(*call.ctx.Err());
    }
    if (auto it = failures_.find(call.offset); it != failures_.end()) return base::Fail(it->second);
    return base::Ok();
  }

  std::mutex gate_mu_;
  std::condition_variable cv_;
  bool change_between_pages_ = false;
  std::set<int64_t> released_;
  bool release_all_ = false;
  std::map<int64_t, base::Error> failures_;
  std::vector<Fetch> fetches_;
  std::vector<int64_t> list_offsets_;
  int running_ = 0;
  int canceled_ = 0;
};

// The same share as a folder of this computer would be: calls cost a few system calls.
class CheapGatedBackend : public GatedBackend {
 public:
  bool Cheap() const override { return true; }
};

// Bytes that differ from chunk to chunk, so a read from the wrong place shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 32768) % 251);
  return out;
}

class FileSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteFile> Open(std::string_view name = "/file.bin",
                                   const base::Context& ctx = base::Context::Background()) {
    auto file = fs_.OpenFile(ctx, name, false, nullptr);
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    return file ? std::move(*file) : nullptr;
  }
  // One read into a buffer of `size` bytes, as text.
  base::Result<std::string> ReadText(RemoteFile& file, size_t size) {
    std::string buffer(size, '\0');
    TW_ASSIGN_OR_RETURN(size_t n, file.Read(base::MutableByteSpan(
                                      reinterpret_cast<uint8_t*>(buffer.data()), size)));
    buffer.resize(n);
    return buffer;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  GatedBackend backend_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
  FileSystem fs_{&backend_, [this](const base::Error& e) {
                   std::lock_guard lock(mu_);
                   warnings_.push_back(e.Message());
                 }};
};

TEST_F(FileSystemTest, FirstReadFetchesTheWholeWindowAndLaterReadsComeFromIt) {
  const std::string content = Pattern(100000);
  backend_.SetFile(content, "v1");
  auto file = Open();
  backend_.Release(0);
  // A buffer larger than a chunk still gets no more than the rest of the chunk.
  base::Result<std::string> first = ReadText(*file, 40000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, content.substr(0, 32768));
  ASSERT_TRUE(backend_.WaitFetches(4, 3));
  std::vector<std::pair<int64_t, int64_t>> asked;
  for (const Fetch& f : backend_.fetches()) {
    asked.emplace_back(f.offset, f.length);
    EXPECT_EQ(f.version, "v1");
  }
  EXPECT_THAT(asked, UnorderedElementsAre(std::pair<int64_t, int64_t>{0, 32768},
                                          std::pair<int64_t, int64_t>{32768, 32768},
                                          std::pair<int64_t, int64_t>{65536, 32768},
                                          std::pair<int64_t, int64_t>{98304, 1696}));
  backend_.ReleaseAll();
  std::string rest;
  std::vector<size_t> sizes;
  while (true) {
    base::Result<std::string> got = ReadText(*file, 40000);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (got->empty()) break;
    sizes.push_back(got->size());
    rest += *got;
  }
  EXPECT_THAT(sizes, ElementsAre(32768, 32768, 1696));
  EXPECT_EQ(rest, content.substr(32768));
  EXPECT_EQ(backend_.fetches().size(), 4u);
}

TEST_F(FileSystemTest, WindowMovesOneChunkPerChunkRead) {
  const std::string content = Pattern(10 * 32768);
  backend_.SetFile(content, "v1");
  backend_.ReleaseAll();
  auto file = Open();
  std::string all;
  for (int64_t i = 0; i < 10; ++i) {
    base::Result<std::string> got = ReadText(*file, 32768);
    ASSERT_TRUE(got.has_value());
    all += *got;
    // Each chunk read moves the window by one chunk, until it reaches the end of the file.
    ASSERT_TRUE(backend_.WaitFetches(std::min<size_t>(8 + i, 10), 0)) << i;
  }
  EXPECT_EQ(all, content);
  file->Close();
  std::vector<int64_t> offsets = backend_.offsets();
  EXPECT_EQ(offsets.size(), 10u);
  EXPECT_EQ(std::set<int64_t>(offsets.begin(), offsets.end()).size(), 10u);
}

TEST_F(FileSystemTest, SeekDropsChunksOutsideTheNewWindow) {
  const std::string content = Pattern(400000);
  backend_.SetFile(content, "v1");
  auto file = Open();
  backend_.Release(0);
  ASSERT_TRUE(ReadText(*file, 100).has_value());
  ASSERT_TRUE(backend_.WaitFetches(8, 7));

  // 40,000 lies in the chunk at 32,768: the chunk at 0 leaves the window, 262,144 enters it.
  ASSERT_EQ(file->Seek(40000, 0).value_or(-1), 40000);
  backend_.Release(32768);
  base::Result<std::string> got = ReadText(*file, 65536);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, content.substr(40000, 65536 - 40000));
  ASSERT_TRUE(backend_.WaitFetches(9, 7));
  EXPECT_EQ(backend_.offsets().back(), 262144);

  // Near the end the window holds only the last chunk; the six still waiting are dropped and
  // their late results discarded.
  ASSERT_EQ(file->Seek(-10, 2).value_or(-1), 399990);
  backend_.Release(393216);
  got = ReadText(*file, 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, content.substr(399990));
  ASSERT_TRUE(backend_.WaitFetches(10, 7));
  EXPECT_EQ(backend_.offsets().back(), 393216);

  backend_.ReleaseAll();
  ASSERT_TRUE(backend_.WaitFetches(10, 0));
  ASSERT_EQ(file->Seek(0, 0).value_or(-1), 0);
  got = ReadText(*file, 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, content.substr(0, 10));
  std::vector<int64_t> offsets = backend_.offsets();
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0), 2) << "the chunk at 0 was dropped";
}

TEST_F(FileSystemTest, ChunkFailureSurfacesAtTheReadOfThatChunk) {
  struct Case {
    const char* name;
    base::Error fault;
    const base::Error& want;
    bool warned;
  };
  const Case cases[] = {
      {"not found", readonlyfs::ErrNotFound, ErrNotExist, false},
      {"time-out", readonlyfs::ErrTimeout, readonlyfs::ErrTimeout, true},
      {"other", readonlyfs::ErrReadDenied, ErrPermission, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedBackend backend;
    std::vector<std::string> warned;
    FileSystem fs(&backend, [&](const base::Error& e) { warned.push_back(e.Message()); });
    const std::string content = Pattern(3 * 32768);
    backend.SetFile(content, "v1");
    backend.FailAt(32768, c.fault);
    backend.ReleaseAll();
    auto file = fs.OpenFile(base::Context::Background(), "file.bin", false, nullptr);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(ReadText(**file, 32768).has_value());
    EXPECT_TRUE(warned.empty());
    for (int again = 0; again < 2; ++again) {
      base::Result<std::string> got = ReadText(**file, 32768);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    }
    EXPECT_EQ(warned.size(), c.warned ? 2u : 0u);
    ASSERT_EQ((*file)->Seek(65536, 0).value_or(-1), 65536);
    base::Result<std::string> last = ReadText(**file, 32768);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, content.substr(65536));
    EXPECT_EQ(backend.fetches().size(), 3u) << "a failed chunk is not fetched again";
  }
}

TEST_F(FileSystemTest, FileChangedAfterOpenFailsInsteadOfMixingVersions) {
  backend_.SetFile(Pattern(2 * 32768), "v1");
  auto file = Open();
  backend_.Release(0);
  ASSERT_TRUE(ReadText(*file, 32768).has_value());
  ASSERT_TRUE(backend_.WaitFetches(2, 1));
  backend_.SetFile(Pattern(2 * 32768 + 1), "v2");
  backend_.ReleaseAll();
  base::Result<std::string> got = ReadText(*file, 32768);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPermission));
  EXPECT_THAT(warnings(), ElementsAre(readonlyfs::ErrChanged.Message()));
}

TEST_F(FileSystemTest, CloseCancelsRunningFetchesAndWaitsForThem) {
  backend_.SetFile(Pattern(20 * 32768), "v1");
  auto file = Open();
  backend_.Release(0);
  ASSERT_TRUE(ReadText(*file, 32768).has_value());
  ASSERT_TRUE(backend_.WaitFetches(8, 7));
  file->Close();
  EXPECT_EQ(backend_.running(), 0) << "Close returned while fetches still ran";
  EXPECT_EQ(backend_.canceled(), 7);
  file->Close();
  EXPECT_TRUE(base::Is(ReadText(*file, 10).error(), ErrFileClosed));
  EXPECT_TRUE(base::Is(file->Stat().error(), ErrFileClosed));
  EXPECT_TRUE(base::Is(file->Seek(0, 0).error(), ErrFileClosed));

  // Dropping an open file does the same, also for fetches that the window has left behind.
  auto second = Open();
  backend_.Release(0);
  ASSERT_TRUE(ReadText(*second, 10).has_value());
  ASSERT_EQ(second->Seek(10 * 32768, 0).value_or(-1), 10 * 32768);
  backend_.Release(10 * 32768);
  ASSERT_TRUE(ReadText(*second, 10).has_value());
  ASSERT_TRUE(backend_.WaitFetches(8 + 8 + 8, 7 + 7));
  second.reset();
  EXPECT_EQ(backend_.running(), 0);
  EXPECT_EQ(backend_.canceled(), 7 + 14);
  EXPECT_TRUE(warnings().empty()) << "a cancelled fetch is no failure of the share";
}

TEST_F(FileSystemTest, RequestEndingWhileWaitingAnswersItsFailure) {
  backend_.SetFile(Pattern(1000), "v1");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto file = Open("file.bin", ctx);
  std::thread ender([&, &cancel = cancel] {
    if (backend_.WaitFetches(1, 1)) cancel();
  });
  base::Result<std::string> got = ReadText(*file, 100);
  ender.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  file->Close();
  EXPECT_EQ(backend_.running(), 0);
}

TEST_F(FileSystemTest, ReadsThatNeverReachTheShare) {
  backend_.SetFile(Pattern(1000), "v1");
  backend_.ReleaseAll();
  struct Case {
    const char* name;
    std::string path;
    bool metadata_only;
    size_t buffer;
    int64_t seek;
    std::optional<base::Error> want;  // nothing: an empty read
  };
  const Case cases[] = {
      {"folder", "dir", false, 10, 0, ErrInvalid},
      {"opened for PROPFIND", "file.bin", true, 10, 0, ErrPermission},
      {"empty buffer", "file.bin", false, 0, 0, std::nullopt},
      {"at the end", "file.bin", false, 10, 1000, std::nullopt},
      {"past the end", "file.bin", false, 10, 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = fs_.OpenFile(base::Context::Background(), c.path, c.metadata_only, nullptr);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ((*file)->Seek(c.seek, 0).value_or(-1), c.seek);
    base::Result<std::string> got = ReadText(**file, c.buffer);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "");
    }
  }
  EXPECT_TRUE(backend_.fetches().empty());
}

TEST_F(FileSystemTest, SeekRefusesBadTargetsAndKeepsThePosition) {
  backend_.SetFile(Pattern(1000), "v1");
  auto file = Open();
  ASSERT_EQ(file->Seek(10, 0).value_or(-1), 10);
  for (auto [offset, whence] : {std::pair<int64_t, int>{0, 3},
                                {-11, 1},
                                {-1001, 2},
                                {std::numeric_limits<int64_t>::max(), 2}}) {
    EXPECT_TRUE(base::Is(file->Seek(offset, whence).error(), ErrInvalid)) << offset;
  }
  EXPECT_EQ(file->Seek(0, 1).value_or(-1), 10);
}

TEST_F(FileSystemTest, ReaddirPagesThroughTheListing) {
  backend_.SetFolder(250, false);
  auto dir = Open("/dir/");
  base::Result<std::vector<readonlyfs::Entry>> all = dir->Readdir(0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 250u);
  EXPECT_EQ(all->back().name, "f249");
  EXPECT_TRUE(base::Is(dir->Readdir(1).error(), base::ErrEOF));
  // Pages after the first are fetched ahead, one, then two at a time: the last one runs past the
  // end and is dropped. Close waits for it.
  dir->Close();
  EXPECT_THAT(backend_.list_offsets(), UnorderedElementsAre(0, 100, 200, 300));
}

TEST_F(FileSystemTest, ReaddirRefusesChangingAndOversizedListings) {
  backend_.SetFolder(150, true);
  auto changing = Open("dir");
  EXPECT_TRUE(base::Is(changing->Readdir(0).error(), ErrPermission));
  EXPECT_THAT(warnings(), ElementsAre(readonlyfs::ErrChanged.Message()));

  backend_.SetFolder(10001, false);
  auto huge = Open("dir");
  EXPECT_TRUE(base::Is(huge->Readdir(0).error(), ErrInvalid));
}

// A share of this computer: the reader reads the chunk under its position itself, and the rest of
// the window is fetched ahead on the workers while it does, with the same version pinned.
class CheapShareTest : public ::testing::Test {
 protected:
  CheapGatedBackend backend_;
  FileSystem fs_{&backend_, nullptr};
};

TEST_F(CheapShareTest, ReaderReadsItsChunkWhileTheWindowIsFetchedAhead) {
  const std::string content = Pattern(10 * 32768 + 5);
  backend_.SetFile(content, "v1");
  auto file = fs_.OpenFile(base::Context::Background(), "/file.bin", false, nullptr);
  ASSERT_TRUE(file.has_value());
  backend_.Release(0);
  auto chunk = (*file)->ReadChunk(32768);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(std::string(chunk->begin(), chunk->end()), content.substr(0, 32768));
  // Chunks 1..7 were asked for while chunk 0 was read, and wait at the gate.
  ASSERT_TRUE(backend_.WaitFetches(8, 7));
  for (const Fetch& f : backend_.fetches()) {
    EXPECT_EQ(f.version, "v1");
    EXPECT_EQ(f.thread == std::this_thread::get_id(), f.offset == 0) << f.offset;
  }
  backend_.ReleaseAll();
  std::string all(chunk->begin(), chunk->end());
  while (true) {
    auto got = (*file)->ReadChunk(32768);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (got->empty()) break;
    all.append(got->begin(), got->end());
  }
  EXPECT_EQ(all, content);
  std::vector<int64_t> offsets = backend_.offsets();
  EXPECT_EQ(std::set<int64_t>(offsets.begin(), offsets.end()).size(), 11u)
      << "each chunk is read once";
  EXPECT_EQ(offsets.size(), 11u);
}

// Past the first window, the chunks that top it up are handed to the workers without waking one
// for each; a chunk whose fetch has not begun when the reader needs it, since every worker is
// still busy, is read by the reader itself, and only once.
TEST_F(CheapShareTest, ReaderReadsAChunkThatNoWorkerHasBegun) {
  constexpr int64_t kChunk = 32768;
  const std::string content = Pattern(12 * kChunk);
  backend_.SetFile(content, "v1");
  // A reader that waited for a chunk no worker begins would fail when this ends.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBound);
  auto file = fs_.OpenFile(ctx, "/file.bin", false, nullptr);
  ASSERT_TRUE(file.has_value());
  backend_.Release(0);
  ASSERT_TRUE((*file)->ReadChunk(kChunk).has_value());
  // Chunks 1 to 7 wait at the gate, each on a worker.
  ASSERT_TRUE(backend_.WaitFetches(8, 7));
  // From chunk 4 half the window is to come: chunks 8 to 11 are handed over and one worker is
  // woken for them. Whether chunk 4's worker also takes one depends on whether it went idle
  // before they came, so only chunk 8 is sure to be begun.
  ASSERT_EQ((*file)->Seek(4 * kChunk, 0).value_or(-1), 4 * kChunk);
  backend_.Release(4 * kChunk);
  auto got = (*file)->ReadChunk(kChunk);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(4 * kChunk, kChunk));
  ASSERT_TRUE(backend_.WaitFetchOf(8 * kChunk));
  // Every worker that began a chunk waits at the gate, so no worker begins chunk 10: the reader
  // reads it itself instead of waiting for one.
  ASSERT_EQ((*file)->Seek(10 * kChunk, 0).value_or(-1), 10 * kChunk);
  backend_.Release(10 * kChunk);
  got = (*file)->ReadChunk(kChunk);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(10 * kChunk, kChunk));
  std::vector<Fetch> fetches = backend_.fetches();
  const auto tenth = std::find_if(fetches.begin(), fetches.end(),
                                  [&](const Fetch& f) { return f.offset == 10 * kChunk; });
  ASSERT_NE(tenth, fetches.end());
  EXPECT_EQ(tenth->thread, std::this_thread::get_id());
  backend_.ReleaseAll();
  got = (*file)->ReadChunk(kChunk);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(11 * kChunk));
  (*file)->Close();
  EXPECT_EQ(backend_.running(), 0);
  std::vector<int64_t> offsets = backend_.offsets();
  EXPECT_EQ(offsets.size(), 12u);
  EXPECT_EQ(std::set<int64_t>(offsets.begin(), offsets.end()).size(), 12u)
      << "each chunk is read once";
  cancel();
}

TEST_F(CheapShareTest, ChunkFetchedAheadOfAChangedFileFails) {
  backend_.SetFile(Pattern(3 * 32768), "v1");
  auto file = fs_.OpenFile(base::Context::Background(), "/file.bin", false, nullptr);
  ASSERT_TRUE(file.has_value());
  backend_.Release(0);
  ASSERT_TRUE((*file)->ReadChunk(32768).has_value());
  ASSERT_TRUE(backend_.WaitFetches(3, 2));
  backend_.SetFile(Pattern(3 * 32768), "v2");
  backend_.ReleaseAll();
  auto got = (*file)->ReadChunk(32768);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrPermission)) << got.error().Message();
  (*file)->Close();
  EXPECT_EQ(backend_.running(), 0);
}

TEST_F(CheapShareTest, ListingFetchesItsWholeWindowFromTheSecondPage) {
  backend_.SetFolder(250, false);
  auto dir = fs_.OpenFile(base::Context::Background(), "/dir/", false, nullptr);
  ASSERT_TRUE(dir.has_value());
  base::Result<std::vector<readonlyfs::Entry>> all = (*dir)->Readdir(0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->front().name, "f000");
  EXPECT_EQ(all->back().name, "f249");
  (*dir)->Close();
  // The first page alone, then at least eight at once; those past the end are dropped.
  std::vector<int64_t> lists = backend_.list_offsets();
  ASSERT_GE(lists.size(), 9u);
  EXPECT_EQ(lists.front(), 0);
  std::set<int64_t> ahead(lists.begin() + 1, lists.end());
  EXPECT_EQ(ahead.size(), lists.size() - 1) << "no page is fetched twice";
  for (int64_t k = 1; k <= 8; ++k) EXPECT_TRUE(ahead.contains(k * 100)) << k;
}

}  // namespace
}  // namespace webdavgateway
