#ifndef BENCH_REGISTRY_POSTGRES_H_
#define BENCH_REGISTRY_POSTGRES_H_

// What the Registry's benchmarks on PostgreSQL share: the one throwaway PostgreSQL 15 server of
// the run, with fsync on so that commits are real, the policy row the Registry serves under, and
// the reference they are held against, PostgreSQL's own rate of small write transactions on that
// server (pgbench -N).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "testing/postgres/postgres_server.h"

namespace twbench {

// The mean of the four release buckets, 225, 250, 275 and 300 ms: a client that waits for each
// reply sends at most one request per this many seconds.
inline constexpr double kMeanReleaseS = 0.2625;

// TW_BENCH_SECONDS (default 3): how long each run and each pgbench run lasts.
int RegistryBenchSeconds();

// The run's server, started on first use; null, with the reason given to `state`, when none can
// run here.
postgresserver::PostgresServer* RegistryPostgresOrSkip(benchmark::State& state);

// Empties every Registry table and writes the policy row that accepts `realm` alone.
base::Status ResetRegistryRows(const postgresserver::PostgresServer& pg, std::string_view realm);

// The best of pgbench -N with 1 and with 32 clients on `pg`, measured once per run.
double PgbenchBest(const postgresserver::PostgresServer& pg);

}  // namespace twbench

#endif  // BENCH_REGISTRY_POSTGRES_H_
