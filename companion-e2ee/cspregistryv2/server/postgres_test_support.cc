/*
 * Starts one PostgreSQL server on first use and hands the same pointer to each later caller. A
 * failed start is remembered as well: its reason is stored once and copied out to callers that
 * pass a string.
 */
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"

#include <cstdlib>
#include <mutex>

namespace cspregistryv2::testing {
namespace {

struct Shared {
  std::once_flag once;
  std::unique_ptr<postgresserver::PostgresServer> server;
  std::string reason;
};

Shared& TheShared() {
  // Never deleted, so the exit handler below can still reach it.
  static Shared* shared = new Shared();
  return *shared;
}

}  // namespace

postgresserver::PostgresServer* SharedPostgres(std::string* skip_reason) {
  Shared& shared = TheShared();
  // Concurrent first callers wait here until the single start attempt has finished.
  std::call_once(shared.once, [&] {
    auto started = postgresserver::PostgresServer::Start();
    if (!started) {
      shared.reason = "no PostgreSQL server here: " + started.error().Message();
      return;
    }
    shared.server = std::move(*started);
    // Stopped in order when the program ends, before static destruction.
    std::atexit([] { TheShared().server.reset(); });
  });
  if (!shared.server && skip_reason != nullptr) *skip_reason = shared.reason;
  return shared.server.get();
}

int64_t QueryNumber(const postgresserver::PostgresServer& server, const std::string& sql) {
  pqxx::connection c(server.conninfo());
  pqxx::nontransaction tx(c);
  return tx.exec1(sql)[0].as<int64_t>();
}

}  // namespace cspregistryv2::testing
