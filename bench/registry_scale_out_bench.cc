// Requests per second that 1, 2 and 4 Registry front ends answer on one PostgreSQL database, each
// front end a tw-registry-service process of its own with the same signing key, for loopback
// clients spread evenly over them, with the request mix of BM_RegistryThroughputPostgres: a fresh
// identity registered (challenge, commit) and looked up (challenge, lookup). `ratio` compares the
// rate with the best of pgbench -N on the same server in the same run, as that benchmark does.
//
// What bounds the rate, beside it:
// - the release window: every reply is held until 225 to 300 ms after its request was read and a
//   client sends its next request only after the reply, so the clients can be answered at most
//   clients / 262.5 ms (`window_bound`), however many front ends there are;
// - the challenge capacity lock: every challenge, through whichever front end, holds the one
//   advisory lock from its capacity count to its commit, and half the requests are challenges, so
//   all front ends together answer at most (requests per challenge) / the lock's hold time
//   (`lock_bound`). The hold time `lock_ms` is measured from outside the front ends: pg_locks,
//   sampled every millisecond, gives the share of the time the lock was held (`lock_busy`) and
//   how many challenges waited for it (`lock_waiting`); that share of the run over the challenges
//   that took the lock is the mean time each held it.
// `bound` is the lower of the two. `unanswered` counts rounds cut short by a request without an
// "ok" reply. Where the lock is the lower bound and challenges queue for it, the row's label says
// so with its figures.
//
// On the machine this was written on (15 cores shared with other work) a challenge held the lock
// 1.1 to 1.3 ms on disk and 0.9 to 1.0 ms with the database in memory, and one, two and four
// front ends answered the same 950 to 1300 requests per second: more front ends only lengthen the
// queue for the lock (4, 10 and 20 to 30 challenges waiting).
//
// TW_BENCH_SECONDS (default 3) sizes every run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "bench/registry_bench_dir.h"
#include "bench/registry_postgres.h"
#include "companion-e2ee/cmd/tw-registry-service/service_process.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

extern char** environ;

namespace {

namespace v2 = cspregistryv2;
constexpr std::string_view kAudience = "registry.scale.test";
constexpr size_t kMostFrontEnds = 4;
// Slots and pooled connections of each front end: four front ends hold 64 of the server's 100.
constexpr int kInflight = 16;
// Source addresses per front end, each used at most once per this many requests to it: its
// address window (60 per minute) binds only beyond 4000 requests per second to one front end, and
// they stay within its 4096 remembered addresses.
constexpr uint32_t kSourcesPerFrontEnd = 4000;

struct LockSamples {
  int64_t samples = 0;
  int64_t held = 0;
  int64_t waiting = 0;
};

// Samples the challenge capacity lock in pg_locks until `done`.
LockSamples SampleLock(const std::string& conninfo, const std::atomic<bool>& done) {
  LockSamples out;
  try {
    pqxx::connection c(conninfo);
    pqxx::nontransaction tx(c);
    const std::string sql =
        "SELECT count(*) FILTER (WHERE granted), count(*) FILTER (WHERE NOT granted) FROM pg_locks "
        "WHERE locktype = 'advisory' AND classid = " +
        std::to_string(v2::kChallengeCapacityLockClass) +
        " AND objid = " + std::to_string(v2::kChallengeCapacityLockID) + " AND objsubid = 2";
    while (!done.load()) {
      const pqxx::row row = tx.exec1(sql);
      ++out.samples;
      out.held += row[0].as<int64_t>() > 0 ? 1 : 0;
      out.waiting += row[1].as<int64_t>();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const std::exception&) {
    return LockSamples{};
  }
  return out;
}

// The front ends of one run, each with the one signing key, so that any of them can replay what
// another stored; stopped when the run ends.
struct FrontEnds {
  std::vector<std::unique_ptr<twregistryservice::testing::ServiceProcess>> running;
  std::vector<uint16_t> ports;
  ~FrontEnds() {
    for (auto& process : running) (void)process->Stop(std::chrono::seconds(30));
  }
};

base::Status StartFrontEnds(FrontEnds& front_ends, size_t count, const std::string& signing_key,
                            const std::string& conninfo) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (size_t i = 0; i < count; ++i) {
    TW_ASSIGN_OR_RETURN(auto process,
                        twregistryservice::testing::ServiceProcess::Start(
                            TW_REGISTRY_SERVICE_EXECUTABLE,
                            {"-listen", "127.0.0.1:0", "-audience", std::string(kAudience),
                             "-signing-key", signing_key, "-postgres", conninfo, "-postgres-pool",
                             std::to_string(kInflight), "-inflight", std::to_string(kInflight)},
                            env, std::chrono::seconds(30)));
    front_ends.ports.push_back(process->port());
    front_ends.running.push_back(std::move(process));
  }
  return base::Ok();
}

struct Run {
  int64_t answered = 0;
  // Rounds cut short by a request without an "ok" reply.
  int64_t broken = 0;
  double elapsed_s = 0;
  LockSamples lock;
};

// `clients` rounds at a time for TW_BENCH_SECONDS, client c through front end c modulo their
// number, each request from a source address of its own front end's.
Run Drive(const std::vector<uint16_t>& ports, int clients, const std::string& conninfo) {
  std::array<std::atomic<uint32_t>, kMostFrontEnds> next_source{};
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> broken{0};
  std::atomic<uint32_t> next_id{100000000};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(twbench::RegistryBenchSeconds());
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    const size_t home = static_cast<size_t>(c) % ports.size();
    threads.emplace_back([&, home] {
      auto send = [&](base::ByteSpan raw) {
        const uint32_t source = ((8 + static_cast<uint32_t>(home)) << 16) +
                                next_source[home].fetch_add(1) % kSourcesPerFrontEnd;
        return twregistryservice::testing::ResponseOf(
            twregistryservice::testing::Exchange(ports[home], raw, source));
      };
      while (std::chrono::steady_clock::now() < until) {
        const uint32_t id = next_id.fetch_add(1);
        const auto who =
            v2::testing::SampleIdentity("agent", id, static_cast<uint8_t>(1 + id % 250));
        const int got = twregistryservice::testing::RegisterAndLookUp(kAudience, who, send);
        answered += got;
        if (got < 4) ++broken;
      }
    });
  }
  std::atomic<bool> done{false};
  Run run;
  std::thread sampler([&] { run.lock = SampleLock(conninfo, done); });
  for (std::thread& t : threads) t.join();
  done = true;
  sampler.join();
  run.answered = answered.load();
  run.broken = broken.load();
  run.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// Every challenge that ran to its commit took the lock, an "unavailable" one too.
int64_t ChallengesExecuted(const std::string& conninfo) {
  try {
    pqxx::connection c(conninfo);
    pqxx::nontransaction tx(c);
    return tx.exec1("SELECT count(*) FROM tw_registry_requests WHERE operation = 'challenge'")[0]
        .as<int64_t>();
  } catch (const std::exception&) {
    return 0;
  }
}

void Report(benchmark::State& state, const Run& run, int64_t challenges, int clients, double best) {
  auto share = [](double part, double whole) { return whole > 0 ? part / whole : 0; };
  const double rate = share(static_cast<double>(run.answered), run.elapsed_s);
  const double busy =
      share(static_cast<double>(run.lock.held), static_cast<double>(run.lock.samples));
  const double waiting =
      share(static_cast<double>(run.lock.waiting), static_cast<double>(run.lock.samples));
  const double lock_ms = 1000 * share(busy * run.elapsed_s, static_cast<double>(challenges));
  const double per_challenge =
      share(static_cast<double>(run.answered), static_cast<double>(challenges));
  const double lock_bound = share(per_challenge * 1000, lock_ms);
  const double window_bound = clients / twbench::kMeanReleaseS;
  state.counters["rate"] = rate;
  state.counters["ratio"] = share(rate, best);
  state.counters["pgbench_best"] = best;
  state.counters["window_bound"] = window_bound;
  state.counters["lock_ms"] = lock_ms;
  state.counters["lock_busy"] = busy;
  state.counters["lock_waiting"] = waiting;
  state.counters["lock_bound"] = lock_bound;
  state.counters["bound"] = lock_bound > 0 ? std::min(window_bound, lock_bound) : window_bound;
  state.counters["unanswered"] = static_cast<double>(run.broken);
  // Challenges queue for the lock and it allows fewer requests than the window: it is what caps
  // the rate, however many front ends share the database.
  if (lock_bound > 0 && lock_bound < window_bound && waiting >= 1) {
    char label[160];
    std::snprintf(label, sizeof label,
                  "capped by the challenge capacity lock: %.2f ms per challenge, held %.0f%% of "
                  "the time, %.1f waiting, at most %.0f requests/s",
                  lock_ms, 100 * busy, waiting, lock_bound);
    state.SetLabel(label);
  }
}

void BM_RegistryScaleOut(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  postgresserver::PostgresServer* pg = twbench::RegistryPostgresOrSkip(state);
  if (pg == nullptr) return;
  const double best = twbench::PgbenchBest(*pg);
  if (auto reset = twbench::ResetRegistryRows(*pg, v2::testing::kRealm); !reset) {
    state.SkipWithError(reset.error().Message().c_str());
    return;
  }
  twbench::RegistryBenchDir dir(kAudience);
  Run total;
  {
    FrontEnds front_ends;
    if (auto started = StartFrontEnds(front_ends, count, dir.options.signing_key, pg->conninfo());
        !started) {
      state.SkipWithError(started.error().Message().c_str());
      return;
    }
    for (auto _ : state) {
      const Run run = Drive(front_ends.ports, clients, pg->conninfo());
      total.answered += run.answered;
      total.broken += run.broken;
      total.elapsed_s += run.elapsed_s;
      total.lock.samples += run.lock.samples;
      total.lock.held += run.lock.held;
      total.lock.waiting += run.lock.waiting;
    }
  }
  Report(state, total, ChallengesExecuted(pg->conninfo()), clients, best);
}

BENCHMARK(BM_RegistryScaleOut)
    ->ArgNames({"front_ends", "clients"})
    ->Args({1, 512})
    ->Args({2, 512})
    ->Args({4, 512})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
