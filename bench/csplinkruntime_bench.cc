// The currency check of an active connection attempt among 129 (128 finished and retained): one
// locked read of the whole namespace, the index and all 32 chunks encoded again and written in
// one guarded commit. Beside it in the same run, a bare vault commit of the same 33 records with
// their 34 expectations, on a vault of its own. `ratio` is our checks per second over the bare
// commits per second: what the reading, checking and encoding around the commit cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch_folder.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/test_records.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using us = std::chrono::duration<double, std::micro>;
using csplinkruntime::Id;

using csplinkruntime::testing::AtMS;
using csplinkruntime::testing::kNowMS;

constexpr std::string_view kPassphrase = "benchmark passphrase, long enough";

// A connection information that stays usable for every iteration a run may take.
csplinkruntime::connectionProjection Lasting(uint32_t n) {
  auto p = csplinkruntime::testing::Projection(n);
  p.ExpiresAtMS = kNowMS + 365 * 86400000ull;
  p.EffectiveContinuousDeadline = int64_t{1} << 60;
  return p;
}

std::unique_ptr<cspvault::Store> NewVault(const std::string& dir) {
  fs::remove_all(dir);
  auto vault = cspvault::Store::Create(dir, kPassphrase, AtMS(kNowMS), {});
  return vault ? std::move(*vault) : nullptr;
}

void BM_ConnectionAttemptRequireCurrent(benchmark::State& state) {
  const std::string base = benchscratch::Folder() + "/tw-bench-attempts";
  fs::create_directories(base);
  auto vault = NewVault(base + "/ours");
  auto bare = NewVault(base + "/bare");
  if (!vault || !bare) {
    state.SkipWithError("vault not created");
    return;
  }
  Id boot{};
  boot.fill(0xB0);
  auto store = csplinkruntime::newConnectionAttemptStore(vault.get(), nullptr, boot);
  if (!store) {
    state.SkipWithError("store not created");
    return;
  }
  // 128 finished attempts in one commit, then one taken in and promoted in this process, last
  // in order so that it lies in chunk 1.
  std::vector<csplinkruntime::connectionAttemptRecord> finished;
  for (uint32_t n = 1; n <= 128; ++n) {
    finished.push_back(csplinkruntime::testing::AttemptOf(n, boot, csplinkruntime::kStateFailed));
  }
  auto graph = (*store)->encodeAttemptGraph(finished, 1);
  if (!graph || !vault->Commit({*graph, {}, {}, AtMS(kNowMS)})) {
    state.SkipWithError("attempts not seeded");
    return;
  }
  const auto now = AtMS(kNowMS);
  auto handle = (*store)->beginProjectedIntake(now, 1, Lasting(500));
  if (!handle || !(*store)->promoteProjectedIntake(now, 1, *handle, Lasting(500))) {
    state.SkipWithError("attempt not promoted");
    return;
  }
  // The bare commit writes what our check writes: the 33 records of the attempt graph.
  std::vector<cspvault::Put> puts;
  {
    std::lock_guard lock((*store)->mu);
    auto loaded = (*store)->load();
    if (!loaded) {
      state.SkipWithError("namespace not loaded");
      return;
    }
    auto encoded = (*store)->encodeAttemptGraph(loaded->attempts, loaded->attemptRevision + 1);
    if (!encoded) {
      state.SkipWithError("graph not encoded");
      return;
    }
    puts = std::move(*encoded);
  }
  const std::vector<Id> ids = (*store)->allRecordIDs();

  Clock::duration ours{};
  Clock::duration reference{};
  int64_t step = 0;
  for (auto _ : state) {
    ++step;
    const auto at = AtMS(kNowMS + step);
    auto start = Clock::now();
    if (!(*store)->requireCurrent(at, 1 + step, *handle)) {
      state.SkipWithError("requireCurrent refused");
      break;
    }
    ours += Clock::now() - start;

    // The bare commit's expectations come from a read that is not timed.
    cspvault::Transaction t{puts, {}, {}, at};
    auto current = bare->GetMany(ids);
    if (!current) {
      state.SkipWithError("bare read failed");
      break;
    }
    for (const Id& id : ids) {
      cspvault::Expectation e{id, false, 0, {}};
      if (auto it = current->find(id); it != current->end()) {
        e.Exists = true;
        e.RecordGeneration = it->second.AAD.RecordGeneration;
        e.CommittedDigest = it->second.Digest;
      }
      t.Expectations.push_back(e);
    }
    start = Clock::now();
    if (!bare->Commit(t)) {
      state.SkipWithError("bare commit failed");
      break;
    }
    reference += Clock::now() - start;
  }
  store->reset();
  (void)vault->Close();
  (void)bare->Close();
  fs::remove_all(base);
  if (state.error_occurred()) return;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["require_current_us"] = us(ours).count() / iterations;
  state.counters["bare_commit_us"] = us(reference).count() / iterations;
  state.counters["ratio"] = us(reference).count() / us(ours).count();
}
BENCHMARK(BM_ConnectionAttemptRequireCurrent)->Unit(benchmark::kMicrosecond);

}  // namespace
