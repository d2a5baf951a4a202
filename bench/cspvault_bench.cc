// A vault commit of one small record, each beside its floor measured in the same run:
// - on disk, the floor is the same publication pattern without the vault: three times create a
//   stage file, write as many bytes as the vault's file, flush it, rename it into place, flush the
//   folder; and the same removals when the vault collects its superseded files. What stays is the
//   vault's own work, which on these machines is a small part of the commit's time: creating the
//   stage files and the flushes cost the file system far more.
// - in memory, the vault's file layer keeps its files in memory and the floor is the AEAD sealing
//   of the same records and the copying of the three files alone, so that a regression in the
//   vault's code shows without the disk's noise.
// `ratio` is the floor's time over the commit's (1 would be the floor itself); `commit_cpu_us` is
// the CPU time of Commit alone, the kernel's work for its calls included.
//
// TW_BENCH_SLOWED_VAULT_COMMIT=1 turns on the benchmark build's deliberately slowed commit (each
// record sealed and copied twice), to show that the in-memory ratio sees such a regression.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/primitives/aead.h"
#include "base/random.h"
#include "bench/scratch_folder.h"
#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/slowed_commit.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using us = std::chrono::duration<double, std::micro>;

constexpr std::string_view kPassphrase = "benchmark passphrase, long enough";
// The vault's three folders in the order a commit publishes into them; the last is replaced.
constexpr std::array<std::string_view, 3> kFolders = {
    cspvault::kRecordsDirectory, cspvault::kManifestsDirectory, cspvault::kHeadsDirectory};
constexpr size_t kRecordBytes = 64;
constexpr int kCommitsPerCollection = 256;

// CPU time of this thread, the kernel's work for its system calls included.
Clock::duration ThreadCpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---- the vault's file layer on memory ---------------------------------------------------------

class openCloser final : public cspvault::closer {
 public:
  base::Status Close() override { return base::Ok(); }
};

// vaultRootIO that keeps its folders in memory: a publication is a copy into a map. It remembers
// the size of the last file published into each folder, for the floor to seal as many bytes.
class memoryRootIO final : public cspvault::vaultRootIO {
 public:
  base::Status initialize() override {
    for (std::string_view folder : kFolders) folders_[std::string(folder)];
    return base::Ok();
  }
  base::Status validate() override { return base::Ok(); }
  base::Result<std::unique_ptr<cspvault::closer>> lock() override {
    return std::unique_ptr<cspvault::closer>(std::make_unique<openCloser>());
  }
  base::Status publishImmutable(std::string_view directory, std::string_view name,
                                base::ByteSpan contents) override {
    auto& folder = folders_[std::string(directory)];
    if (!folder.emplace(std::string(name), base::ToBytes(contents)).second) {
      return base::Fail("memory vault file exists");
    }
    last_size_[std::string(directory)] = contents.size();
    return base::Ok();
  }
  base::Status replaceHead(std::string_view name, base::ByteSpan contents) override {
    const std::string heads(cspvault::kHeadsDirectory);
    folders_[heads][std::string(name)] = base::ToBytes(contents);
    last_size_[heads] = contents.size();
    return base::Ok();
  }
  base::Result<base::Bytes> readRegular(std::string_view directory, std::string_view name,
                                        size_t max_size) override {
    const auto folder = folders_.find(std::string(directory));
    if (folder == folders_.end()) return base::Fail("memory vault folder missing");
    const auto file = folder->second.find(std::string(name));
    if (file == folder->second.end() || file->second.size() > max_size) {
      return base::Fail("memory vault file missing or too large");
    }
    return file->second;
  }
  base::Result<std::vector<std::string>> listRegular(std::string_view directory) override {
    std::vector<std::string> names;
    for (const auto& [name, contents] : folders_[std::string(directory)]) names.push_back(name);
    return names;
  }
  base::Status removeRegular(std::string_view directory, std::string_view name) override {
    if (folders_[std::string(directory)].erase(std::string(name)) == 0) {
      return base::Fail("memory vault file missing");
    }
    return base::Ok();
  }

  size_t LastSize(std::string_view directory) const {
    const auto it = last_size_.find(std::string(directory));
    return it == last_size_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::map<std::string, base::Bytes>> folders_;
  std::map<std::string, size_t> last_size_;
};

// ---- the vaults of the run --------------------------------------------------------------------

// One vault on disk and one in memory for the whole run: creating each costs a full Argon2id.
// `error` names the step of the set-up that failed, for the benchmarks to report instead of
// running.
struct benchVaults {
  std::string dir;
  std::unique_ptr<cspvault::Store> disk;
  std::shared_ptr<memoryRootIO> memory_io = std::make_shared<memoryRootIO>();
  std::unique_ptr<cspvault::Store> memory;
  std::string error;
  ~benchVaults() {
    disk.reset();
    memory.reset();
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

std::string MakeVaults(benchVaults& v) {
  std::string pattern = benchscratch::Folder() + "/tw-vault-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return "make the vault's temporary directory " + pattern + ": " + std::strerror(errno);
  }
  v.dir = pattern;
  auto disk = cspvault::Store::Create(v.dir + "/vault", kPassphrase, {}, {});
  if (!disk) return "create the vault in " + v.dir + ": " + disk.error().Message();
  v.disk = std::move(*disk);
  auto memory = cspvault::createWithRootIO("memory", v.memory_io, kPassphrase, {}, {});
  if (!memory) return "create the vault in memory: " + memory.error().Message();
  v.memory = std::move(*memory);
  return "";
}

benchVaults& Vaults() {
  // Destroyed at exit, which removes the vault's directory.
  static benchVaults vaults;
  static const bool made = [] {
    vaults.error = MakeVaults(vaults);
    return true;
  }();
  (void)made;
  return vaults;
}

// Read before main, so that the run's context says so before any figure.
[[maybe_unused]] const bool slowedCommit = [] {
  const char* slowed = std::getenv("TW_BENCH_SLOWED_VAULT_COMMIT");
  if (slowed == nullptr || std::string_view(slowed) != "1") return false;
  cspvault::SlowCommitForBenchmark(true);
  benchmark::AddCustomContext("vault_commit", "slowed on purpose: each record sealed twice");
  return true;
}();

// The transaction of every iteration: the same small record rewritten.
cspvault::Transaction OneRecord() {
  cspvault::Bytes32 id{};
  id[0] = 1;
  const std::string text(kRecordBytes, 'x');
  cspvault::Transaction transaction;
  transaction.Puts.push_back(
      cspvault::Put{id, "settings", 1, base::SecureBytes(text.begin(), text.end())});
  return transaction;
}

// Superseded versions pile up until a collection removes them.
base::Status Collect(cspvault::Store& store) {
  cspvault::Bytes32 never{};
  never[0] = 2;
  // One reading for both: the order in which two arguments are read is the compiler's, and a
  // retention deadline read after "now" is refused as not yet reached.
  const continuous::WallTime now = continuous::SystemWallClock().Now();
  return store.CollectGarbage({{never, "settings", now}}, now);
}

// ---- the floors -------------------------------------------------------------------------------

// The vault's publication pattern on the same file system, without the vault.
class publicationFloor {
 public:
  // Empty when the floor's folders could be made; else what failed.
  std::string Make(const std::string& root, const std::string& vault_root) {
    // Each run of the benchmark starts from empty folders, as its names start again from one.
    std::error_code removed;
    fs::remove_all(root, removed);
    for (size_t i = 0; i < kFolders.size(); ++i) {
      folders_[i] = root + "/" + std::string(kFolders[i]);
      std::error_code ec;
      fs::create_directories(folders_[i], ec);
      if (ec) return "make " + folders_[i] + ": " + ec.message();
      sizes_[i] = LargestFile(vault_root + "/" + std::string(kFolders[i]));
      if (sizes_[i] == 0) return "no file of the vault in " + std::string(kFolders[i]);
    }
    return "";
  }

  // One commit's publications; false with errno set when a call failed.
  bool Publish() {
    for (size_t i = 0; i < kFolders.size(); ++i) {
      const bool last = i + 1 == kFolders.size();
      const std::string name = last ? "head" : "file-" + std::to_string(++serial_);
      if (!PublishOne(i, name, !last)) return false;
      if (!last) published_[i].push_back(name);
    }
    return true;
  }

  // Removes the superseded files as the vault's collection does, each removal flushed.
  bool RemoveSuperseded() {
    for (size_t i = 0; i + 1 < kFolders.size(); ++i) {
      while (published_[i].size() > 1) {
        const int dir = ::open(folders_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        const bool removed =
            ::unlinkat(dir, published_[i].front().c_str(), 0) == 0 && ::fsync(dir) == 0;
        ::close(dir);
        if (!removed) return false;
        published_[i].erase(published_[i].begin());
      }
    }
    return true;
  }

 private:
  static size_t LargestFile(const std::string& folder) {
    size_t largest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.is_regular_file(ec)) largest = std::max<size_t>(largest, entry.file_size(ec));
    }
    return largest;
  }

  bool PublishOne(size_t i, const std::string& name, bool exclusive) {
    const int dir = ::open(folders_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const std::string stage = ".stage-" + std::to_string(++serial_);
    const int file =
        ::openat(dir, stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::vector<char> bytes(sizes_[i], 'f');
    const bool done =
        file >= 0 &&
        ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(file) == 0 &&
        ::renameat2(dir, stage.c_str(), dir, name.c_str(), exclusive ? RENAME_NOREPLACE : 0) == 0 &&
        ::fsync(dir) == 0;
    const int saved = errno;
    if (file >= 0) ::close(file);
    ::close(dir);
    errno = saved;
    return done;
  }

  std::array<std::string, 3> folders_;
  std::array<size_t, 3> sizes_{};
  std::array<std::vector<std::string>, 2> published_;
  uint64_t serial_ = 0;
};

// The record's and the manifest's AEAD sealing with the vault's cipher and the copying of the
// three files into memory, without the vault. The byte counts are those of the vault's files:
// each sealed file holds its AAD, a nonce, the ciphertext and a tag.
class sealingFloor {
 public:
  explicit sealingFloor(const memoryRootIO& io) {
    constexpr size_t kSealing = primitives::kAeadNonceSize + 16;
    const size_t record = io.LastSize(cspvault::kRecordsDirectory);
    aad_.assign(record > kRecordBytes + kSealing ? record - kRecordBytes - kSealing : 0, 'a');
    record_.assign(kRecordBytes, 'r');
    const size_t manifest = io.LastSize(cspvault::kManifestsDirectory);
    manifest_.assign(manifest > aad_.size() + kSealing ? manifest - aad_.size() - kSealing : 1,
                     'm');
    head_.assign(io.LastSize(cspvault::kHeadsDirectory), 'h');
    key_.fill(7);
  }

  base::Status SealAndCopy() {
    TW_RETURN_IF_ERROR(SealInto(record_, files_[0]));
    TW_RETURN_IF_ERROR(SealInto(manifest_, files_[1]));
    files_[2] = head_;
    return base::Ok();
  }

 private:
  base::Status SealInto(const base::Bytes& plaintext, base::Bytes& file) {
    std::array<uint8_t, primitives::kAeadNonceSize> nonce{};
    TW_RETURN_IF_ERROR(base::SystemRandom().Fill(nonce));
    TW_ASSIGN_OR_RETURN(const base::Bytes sealed,
                        primitives::Aes256GcmSeal(key_, nonce, aad_, plaintext));
    file = sealed;
    return base::Ok();
  }

  base::Bytes aad_, record_, manifest_, head_;
  std::array<uint8_t, primitives::kAeadKeySize> key_{};
  std::array<base::Bytes, 3> files_;
};

// ---- benchmarks -------------------------------------------------------------------------------

struct commitTimes {
  Clock::duration commit{};
  Clock::duration commit_cpu{};
  Clock::duration floor{};
};

// Times one commit into `times`; false after reporting the failure.
bool TimedCommit(benchmark::State& state, cspvault::Store& store,
                 const cspvault::Transaction& transaction, commitTimes& times) {
  const auto cpu = ThreadCpu();
  const auto start = Clock::now();
  if (auto committed = store.Commit(transaction); !committed) {
    state.SkipWithError(("commit: " + committed.error().Message()).c_str());
    return false;
  }
  times.commit += Clock::now() - start;
  times.commit_cpu += ThreadCpu() - cpu;
  return true;
}

void Report(benchmark::State& state, const commitTimes& times) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["commit_us"] = us(times.commit).count() / iterations;
  state.counters["commit_cpu_us"] = us(times.commit_cpu).count() / iterations;
  state.counters["floor_us"] = us(times.floor).count() / iterations;
  state.counters["ratio"] = us(times.floor).count() / us(times.commit).count();
}

void BM_VaultCommitOneRecord(benchmark::State& state) {
  benchVaults& vaults = Vaults();
  if (!vaults.error.empty()) {
    state.SkipWithError(vaults.error.c_str());
    return;
  }
  const cspvault::Transaction transaction = OneRecord();
  // One commit first, so that each folder has a file whose size the floor writes.
  if (auto committed = vaults.disk->Commit(transaction); !committed) {
    state.SkipWithError(("commit: " + committed.error().Message()).c_str());
    return;
  }
  publicationFloor floor;
  if (const std::string failed = floor.Make(vaults.dir + "/floor", vaults.dir + "/vault");
      !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  commitTimes times;
  int since_collect = 0;
  for (auto _ : state) {
    if (!TimedCommit(state, *vaults.disk, transaction, times)) break;
    const auto start = Clock::now();
    if (!floor.Publish()) {
      state.SkipWithError(
          ("publish the floor's files: " + std::string(std::strerror(errno))).c_str());
      break;
    }
    times.floor += Clock::now() - start;
    if (++since_collect == kCommitsPerCollection) {
      state.PauseTiming();
      since_collect = 0;
      if (auto collected = Collect(*vaults.disk); !collected) {
        state.SkipWithError(("collect garbage: " + collected.error().Message()).c_str());
        break;
      }
      if (!floor.RemoveSuperseded()) {
        state.SkipWithError(
            ("remove the floor's files: " + std::string(std::strerror(errno))).c_str());
        break;
      }
      state.ResumeTiming();
    }
  }
  if (!state.error_occurred()) Report(state, times);
}
BENCHMARK(BM_VaultCommitOneRecord)->Unit(benchmark::kMicrosecond);

void BM_VaultCommitOneRecordInMemory(benchmark::State& state) {
  benchVaults& vaults = Vaults();
  if (!vaults.error.empty()) {
    state.SkipWithError(vaults.error.c_str());
    return;
  }
  const cspvault::Transaction transaction = OneRecord();
  // One commit first, so that the floor knows the sizes of the vault's files.
  if (auto committed = vaults.memory->Commit(transaction); !committed) {
    state.SkipWithError(("commit: " + committed.error().Message()).c_str());
    return;
  }
  sealingFloor floor(*vaults.memory_io);
  commitTimes times;
  int since_collect = 0;
  for (auto _ : state) {
    if (!TimedCommit(state, *vaults.memory, transaction, times)) break;
    const auto start = Clock::now();
    if (auto sealed = floor.SealAndCopy(); !sealed) {
      state.SkipWithError(("seal the floor's records: " + sealed.error().Message()).c_str());
      break;
    }
    times.floor += Clock::now() - start;
    if (++since_collect == kCommitsPerCollection) {
      state.PauseTiming();
      since_collect = 0;
      if (auto collected = Collect(*vaults.memory); !collected) {
        state.SkipWithError(("collect garbage: " + collected.error().Message()).c_str());
        break;
      }
      state.ResumeTiming();
    }
  }
  if (!state.error_occurred()) Report(state, times);
}
BENCHMARK(BM_VaultCommitOneRecordInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
