#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_POOL_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_POOL_H_

// A fixed number of PostgreSQL connections shared by the Registry's request transactions. A
// connection is opened when first needed and dropped once it broke (the server restarted, the
// network failed), so the pool recovers by itself; a request waits for a free connection at most
// until its context ends.
//
// A connection is finished (libpq's PQfinish, through its destructor) as soon as it is known to
// have failed, and never handed to a statement once its server has gone: this libpqxx loses the
// result of a statement that finds its connection dead (it reads the client encoding after the
// statement, which throws on a dead connection), so each broken connection that ran one more
// statement would keep that result for the life of the process. While the database is away, a
// request costs one failed attempt to connect, which libpqxx finishes itself. A statement that is
// running when the server dies still loses its result in libpqxx: libpq makes that result on a
// path that reports no result event, so nothing here can reach it; it is one result per statement
// in flight at the moment of the outage.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <pqxx/connection>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace cspregistryv2 {

class PostgresPool {
 public:
  // `conninfo` is libpq's connection text; a password belongs in libpq's password file.
  static base::Result<std::unique_ptr<PostgresPool>> New(std::string conninfo, int size);
  ~PostgresPool();
  PostgresPool(const PostgresPool&) = delete;
  PostgresPool& operator=(const PostgresPool&) = delete;

  // One connection for the holder alone, given back on destruction.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    pqxx::connection& connection() { return *connection_; }
    // False once the server has closed the connection or sent it anything unasked (the notice of
    // its shutdown): a statement on it would only find it dead.
    bool usable() const { return connection_ && PostgresPool::Usable(*connection_); }
    // The connection cannot be trusted any more: it is closed instead of given back.
    void discard() { broken_ = true; }

   private:
    friend class PostgresPool;
    void release();
    PostgresPool* pool_ = nullptr;
    std::unique_ptr<pqxx::connection> connection_;
    bool broken_ = false;
  };

  // Opens idle connections up to the pool's size, so that the first requests do not spend their
  // run deadline on connecting; a database that cannot be reached now is tried again on use.
  void Warm();
  // Fails when the context ends first or no connection can be opened.
  base::Result<Lease> Acquire(const base::Context& ctx);

 private:
  PostgresPool(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size) {}
  void give_back(std::unique_ptr<pqxx::connection> connection, bool broken);
  static bool Usable(pqxx::connection& connection);

  const std::string conninfo_;
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  int leased_ = 0;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_POOL_H_
