#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_TEST_SUPPORT_H_

// The one PostgreSQL server of a test program, started on first use and stopped when the program
// ends, and a plain connection to it for what a test sets up or looks at.

#include <gtest/gtest.h>

#include <memory>
#include <pqxx/pqxx>
#include <string>

#include "testing/postgres/postgres_server.h"

namespace cspregistryv2::testing {

// Null, with the reason in `skip_reason`, when no server can run here.
postgresserver::PostgresServer* SharedPostgres(std::string* skip_reason);

// Skips the test without a server; empties every table with one.
#define TW_REQUIRE_POSTGRES(server)                                              \
  std::string tw_pg_skip_;                                                       \
  postgresserver::PostgresServer* server =                                       \
      ::cspregistryv2::testing::SharedPostgres(&tw_pg_skip_);                    \
  if (server == nullptr) GTEST_SKIP() << tw_pg_skip_;                            \
  ASSERT_TRUE(server->Truncate()) << "the tables could not be emptied"

// The single number a query answers.
int64_t QueryNumber(const postgresserver::PostgresServer& server, const std::string& sql);

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_TEST_SUPPORT_H_
