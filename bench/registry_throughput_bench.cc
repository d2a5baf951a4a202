// Requests the Registry program answers per second for many loopback clients that register an
// identity (challenge, commit) and look it up (challenge, lookup), on the embedded state file and
// on PostgreSQL. `ratio` compares that rate with the best of pgbench -N (1 and 32 clients) on the
// same throwaway PostgreSQL server in the same run.
//
// What bounds the rate, beside it: every reply is held until 225 to 300 ms after its request was
// read and a client sends its next request only after the reply, so the clients can be answered
// at most clients / 262.5 ms (`window_bound`). A slot is given back when its execution ends,
// before that wait, so the slots allow inflight / the mean time an execution holds one, measured
// (`slot_bound`, `slot_ms`). `bound` is the lower of the two. On PostgreSQL every challenge holds
// one lock through its commit, for the challenge capacity, so slots beyond what that lock lets
// through only wait in it. `unanswered` counts rounds cut short by a request without an "ok"
// reply (no free in-flight slot, no start within the run deadline, a source over its rate).
//
// TW_BENCH_SECONDS (default 3) sizes every run: each engine run and each pgbench run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/registry_bench_dir.h"
#include "bench/registry_postgres.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

namespace {

namespace v2 = cspregistryv2;
constexpr std::string_view kAudience = "registry.throughput.test";

// Each request comes from an address of its own in 127.0.0.0/8, so that no source rate window is
// what this measures.
std::atomic<uint32_t> next_source{8u << 16};

// One client's round: a fresh identity registered and looked up. The requests answered.
int Round(uint16_t port, uint32_t public_id) {
  const auto who =
      v2::testing::SampleIdentity("agent", public_id, static_cast<uint8_t>(1 + public_id % 250));
  return twregistryservice::testing::RegisterAndLookUp(kAudience, who, [port](base::ByteSpan raw) {
    return twregistryservice::testing::ResponseOf(
        twregistryservice::testing::Exchange(port, raw, next_source.fetch_add(1)));
  });
}

void Throughput(benchmark::State& state, bool on_postgres) {
  const int clients = static_cast<int>(state.range(0));
  const int inflight = static_cast<int>(state.range(1));
  postgresserver::PostgresServer* pg = twbench::RegistryPostgresOrSkip(state);
  if (pg == nullptr) return;
  const double best = twbench::PgbenchBest(*pg);

  twbench::RegistryBenchDir dir(kAudience);
  twregistryservice::Options& options = dir.options;
  options.inflight = inflight;
  if (on_postgres) {
    if (auto reset = twbench::ResetRegistryRows(*pg, v2::testing::kRealm); !reset) {
      state.SkipWithError(reset.error().Message().c_str());
      return;
    }
    options.postgres = pg->conninfo();
    // One connection for each execution that may run, within the server's 100.
    options.postgres_pool = std::min(inflight, 64);
  } else {
    options.state = dir.path() + "/state.cbor";
    options.accept_realms = {std::string(v2::testing::kRealm)};
  }
  auto server = twregistryservice::RegistryServer::Start(options, [](const std::string&) {});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const uint16_t port = (*server)->port();

  std::atomic<int64_t> answered{0};
  // Rounds cut short by a request without an "ok" reply.
  std::atomic<int64_t> broken{0};
  std::atomic<uint32_t> next_id{100000000};
  double elapsed_s = 0;
  // The executions holding a slot, sampled: their mean and the rate give the mean time an
  // execution holds its slot (Little's law), and so what the slots allow.
  double occupied = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(twbench::RegistryBenchSeconds());
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          const int got = Round(port, next_id.fetch_add(1));
          answered += got;
          if (got < 4) ++broken;
        }
      });
    }
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        occupied += (*server)->service().executing();
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (std::thread& t : threads) t.join();
    done = true;
    sampler.join();
    elapsed_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = elapsed_s > 0 ? static_cast<double>(answered.load()) / elapsed_s : 0;
  state.counters["rate"] = rate;
  state.counters["ratio"] = best > 0 ? rate / best : 0;
  state.counters["pgbench_best"] = best;
  // The clients wait for each reply, which the ordering holds back to its release time; the slots
  // are given back when the execution ends, before that wait.
  const double window_bound = clients / twbench::kMeanReleaseS;
  const double mean_occupied = samples > 0 ? occupied / static_cast<double>(samples) : 0;
  const double slot_bound = mean_occupied > 0 ? inflight * rate / mean_occupied : 0;
  const double bound = slot_bound > 0 ? std::min(window_bound, slot_bound) : window_bound;
  state.counters["window_bound"] = window_bound;
  state.counters["slot_bound"] = slot_bound;
  state.counters["slot_ms"] = rate > 0 ? 1000 * mean_occupied / rate : 0;
  state.counters["bound"] = bound;
  state.counters["bound_ratio"] = best > 0 ? bound / best : 0;
  state.counters["unanswered"] = static_cast<double>(broken.load());
  state.counters["most_executing"] = (*server)->service().most_executing();
  state.counters["rejected_capacity"] =
      static_cast<double>((*server)->service().rejected_execution_capacity());
  state.counters["rejected_deadline"] =
      static_cast<double>((*server)->service().rejected_deadline());
}

void BM_RegistryThroughputEmbedded(benchmark::State& state) { Throughput(state, false); }
void BM_RegistryThroughputPostgres(benchmark::State& state) { Throughput(state, true); }

// Both engines at the same client and slot counts, so that their rows compare.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "inflight"})
      ->Args({32, twregistryservice::kDefaultInflight})
      ->Args({256, twregistryservice::kDefaultInflight})
      ->Args({512, 16})
      ->Args({512, 64})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_RegistryThroughputEmbedded)->Apply(Sizes);
BENCHMARK(BM_RegistryThroughputPostgres)->Apply(Sizes);

}  // namespace
