/*
 * Gives the Registry benchmarks a shared PostgreSQL server, a clean set of rows and a pgbench rate
 * to compare with. The server and the rate are function-local statics: the first caller waits for
 * the start or the measurement, and later callers get the stored outcome, even a failed start.
 */
#include "bench/registry_postgres.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspwire/exact.h"

namespace twbench {
namespace {

// Returns the first rate found on a line starting with "tps = ". A failed program or output
// without such a line gives 0, which loses to any real rate in std::max.
double PgbenchTPS(const postgresserver::PostgresServer& pg, std::vector<std::string> args) {
  std::vector<std::string> argv{"-h", pg.directory(), "-p", "5432", "-U", "tw"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("registry");
  auto output = pg.RunProgram("pgbench", argv);
  if (!output) return 0;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    double value = 0;
    if (std::sscanf(line.c_str(), "tps = %lf", &value) == 1) return value;
  }
  return 0;
}

}  // namespace

int RegistryBenchSeconds() {
  // Unset, non-numeric, zero and negative values all fall back to 3; "5" gives 5.
  const char* text = std::getenv("TW_BENCH_SECONDS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : 3;
}

postgresserver::PostgresServer* RegistryPostgresOrSkip(benchmark::State& state) {
  // Static like the server, so later calls can still report why the single start attempt failed.
  static std::string failure;
  static std::unique_ptr<postgresserver::PostgresServer> server = [] {
    postgresserver::PostgresServer::Options options;
    options.fsync = true;
    auto started = postgresserver::PostgresServer::Start(options);
    if (!started) {
      failure = started.error().Message();
      return std::unique_ptr<postgresserver::PostgresServer>();
    }
    return std::move(*started);
  }();
  if (!server) state.SkipWithError(("no PostgreSQL server: " + failure).c_str());
  return server.get();
}

base::Status ResetRegistryRows(const postgresserver::PostgresServer& pg, std::string_view realm) {
  TW_RETURN_IF_ERROR(pg.Truncate());
  cspregistryv2::RegistryPolicy policy;
  policy.AcceptRealms.push_back(std::string(realm));
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(policy));
  // Exec takes no parameters; the row is the benchmark's own bytes, written as a hex literal.
  return pg.Exec("INSERT INTO tw_registry_policy (singleton, policy_cbor) VALUES (true, '\\x" +
                 base::HexEncode(encoded) + "'::bytea)");
}

double PgbenchBest(const postgresserver::PostgresServer& pg) {
  static const double best = [&pg] {
    const std::string seconds = std::to_string(RegistryBenchSeconds());
    (void)PgbenchTPS(pg, {"-i", "-q"});
    // The `-i` run has to come first, since it creates the tables these two runs write to. With 32
    // clients on 4 threads, each thread drives 8.
    return std::max(PgbenchTPS(pg, {"-N", "-c", "1", "-j", "1", "-T", seconds}),
                    PgbenchTPS(pg, {"-N", "-c", "32", "-j", "4", "-T", seconds}));
  }();
  return best;
}

}  // namespace twbench
