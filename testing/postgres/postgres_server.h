#ifndef TESTING_POSTGRES_POSTGRES_SERVER_H_
#define TESTING_POSTGRES_POSTGRES_SERVER_H_

// A PostgreSQL 15 server of the test's own: initdb and pg_ctl from Debian's postgresql-15 in a
// fresh temporary directory, run as an unprivileged user (nobody when the test runs as root, which
// initdb refuses), listening on no TCP port, only on a Unix socket in that directory, with the
// Registry schema loaded into the database "registry". The destructor stops the server and removes
// the directory.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace postgresserver {

class PostgresServer {
 public:
  struct Options {
    // With fsync off a crash of the server loses nothing that the kernel holds, which is all the
    // tests need; benchmarks keep it on to measure real commits.
    bool fsync = false;
    int max_connections = 100;
  };

  // Fails with a text that says why, for a test to skip on (no server binaries, initdb refused).
  static base::Result<std::unique_ptr<PostgresServer>> Start(const Options& options);
  static base::Result<std::unique_ptr<PostgresServer>> Start() { return Start(Options{}); }
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // libpq connection text for the database "registry".
  std::string conninfo() const;
  const std::string& directory() const { return dir_; }
  const std::string& bin_dir() const { return bin_; }

  // Runs SQL (several statements) on a fresh connection; throws nothing.
  base::Status Exec(const std::string& sql) const;
  // Empties every Registry table.
  base::Status Truncate() const;
  // "pg_ctl restart -m immediate": the server dies without a checkpoint and recovers on start.
  base::Status RestartImmediate();
  base::Status Stop();

  // Runs one of the server's programs with `args` as the cluster's owner, with no shell between,
  // and returns what it wrote to its standard output and error.
  base::Result<std::string> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args) const;

 private:
  PostgresServer() = default;
  // Output goes to `log`, or to the cluster's tool log when it is empty.
  base::Status RunAsOwner(const std::vector<std::string>& argv, const std::string& log = {}) const;

  std::string dir_;
  std::string bin_;
  bool as_nobody_ = false;
  bool running_ = false;
};

}  // namespace postgresserver

#endif  // TESTING_POSTGRES_POSTGRES_SERVER_H_
