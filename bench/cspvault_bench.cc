#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

// One vault for the whole run: creating it costs a full Argon2id. `error` names the step of the
// set-up that failed, for the benchmark to report instead of running.
struct benchVault {
  std::string dir;
  std::unique_ptr<cspvault::Store> store;
  std::string error;
  ~benchVault() {
    store.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

benchVault& Vault() {
  // Destroyed at exit, which removes the vault's directory.
  static benchVault vault;
  static bool created = [] {
    benchVault* v = &vault;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tw-vault-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      v->error = "make the vault's temporary directory " + pattern + ": " + std::strerror(errno);
      return false;
    }
    v->dir = pattern;
    auto store =
        cspvault::Store::Create(v->dir + "/vault", "benchmark passphrase, long enough", {}, {});
    if (!store) {
      v->error = "create the vault in " + v->dir + ": " + store.error().Message();
      return false;
    }
    v->store = std::move(*store);
    return true;
  }();
  (void)created;
  return vault;
}

// The physical limit of a one-record commit: its six flushes (three files and their directory)
// on the same file system, each after a small write. False when a write or flush fails.
bool FsyncFloor(int dir_fd, int file_fd, Clock::duration* total) {
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    const char byte = static_cast<char>('a' + i);
    if (::pwrite(file_fd, &byte, 1, i) != 1 || ::fsync(file_fd) != 0 || ::fsync(dir_fd) != 0) {
      return false;
    }
  }
  *total += Clock::now() - start;
  return true;
}

// A transaction that rewrites one small record, beside the floor of as many fsync calls in the
// same run; `ratio` is the floor's time over the commit's (1 would be the physical limit).
void BM_VaultCommitOneRecord(benchmark::State& state) {
  benchVault& vault = Vault();
  if (!vault.error.empty()) {
    state.SkipWithError(vault.error.c_str());
    return;
  }
  const std::string floor_dir = vault.dir + "/floor";
  std::filesystem::create_directories(floor_dir);
  const int dir_fd = ::open(floor_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int file_fd =
      ::open((floor_dir + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0600);
  if (dir_fd < 0 || file_fd < 0) {
    state.SkipWithError(("open the fsync floor's files in " + floor_dir).c_str());
    if (dir_fd >= 0) ::close(dir_fd);
    if (file_fd >= 0) ::close(file_fd);
    return;
  }

  cspvault::Bytes32 id{};
  id[0] = 1;
  const std::string text(64, 'x');
  Clock::duration commit_time{};
  Clock::duration floor_time{};
  uint64_t since_collect = 0;
  for (auto _ : state) {
    cspvault::Transaction transaction;
    transaction.Puts.push_back(
        cspvault::Put{id, "settings", 1, base::SecureBytes(text.begin(), text.end())});
    const auto start = Clock::now();
    if (auto committed = vault.store->Commit(transaction); !committed) {
      state.SkipWithError(("commit: " + committed.error().Message()).c_str());
      break;
    }
    commit_time += Clock::now() - start;
    if (!FsyncFloor(dir_fd, file_fd, &floor_time)) {
      state.SkipWithError(
          ("write and flush the fsync floor's file: " + std::string(std::strerror(errno))).c_str());
      break;
    }
    if (++since_collect == 256) {
      // Superseded versions pile up until a collection removes them.
      state.PauseTiming();
      since_collect = 0;
      cspvault::Bytes32 never{};
      never[0] = 2;
      // One reading for both: the order in which two arguments are read is the compiler's, and
      // a retention deadline read after "now" is refused as not yet reached.
      const continuous::WallTime now = continuous::SystemWallClock().Now();
      if (auto collected = vault.store->CollectGarbage({{never, "settings", now}}, now);
          !collected) {
        state.SkipWithError(("collect garbage: " + collected.error().Message()).c_str());
        break;
      }
      state.ResumeTiming();
    }
  }
  ::close(file_fd);
  ::close(dir_fd);
  if (state.error_occurred()) return;
  const double iterations = static_cast<double>(state.iterations());
  using us = std::chrono::duration<double, std::micro>;
  state.counters["commit_us"] = us(commit_time).count() / iterations;
  state.counters["fsync_floor_us"] = us(floor_time).count() / iterations;
  state.counters["ratio"] = us(floor_time).count() / us(commit_time).count();
}
BENCHMARK(BM_VaultCommitOneRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
