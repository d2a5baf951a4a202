#include "companion-e2ee/cspregistryv2/server/postgres_pool.h"

#include <poll.h>

#include <pqxx/pqxx>

namespace cspregistryv2 {
namespace {

// Closes the connection; its destructor finishes the libpq connection.
void Finish(std::unique_ptr<pqxx::connection> connection) {
  try {
    connection.reset();
  } catch (...) {
  }
}

}  // namespace

base::Result<std::unique_ptr<PostgresPool>> PostgresPool::New(std::string conninfo, int size) {
  if (size < 1 || size > 1024 || conninfo.find('\0') != std::string::npos) {
    return base::Fail("Registry PostgreSQL pool settings rejected");
  }
  return std::unique_ptr<PostgresPool>(new PostgresPool(std::move(conninfo), size));
}

PostgresPool::~PostgresPool() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return leased_ == 0; });
  idle_.clear();
}

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), broken_(other.broken_) {
  other.pool_ = nullptr;
}

PostgresPool::Lease& PostgresPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
    broken_ = other.broken_;
    other.pool_ = nullptr;
  }
  return *this;
}

PostgresPool::Lease::~Lease() { release(); }

void PostgresPool::Lease::release() {
  if (pool_ == nullptr) return;
  PostgresPool* pool = pool_;
  pool_ = nullptr;
  pool->give_back(std::move(connection_), broken_);
}

bool PostgresPool::Usable(pqxx::connection& connection) {
  if (!connection.is_open()) return false;
  // Between statements the server sends nothing: anything to read, or the end of the stream,
  // means it is shutting down or gone.
  pollfd fd{connection.sock(), POLLIN, 0};
  if (fd.fd < 0) return false;
  return ::poll(&fd, 1, 0) == 0;
}

void PostgresPool::give_back(std::unique_ptr<pqxx::connection> connection, bool broken) {
  if (connection && (broken || !Usable(*connection))) Finish(std::move(connection));
  std::lock_guard lock(mu_);
  if (connection) idle_.push_back(std::move(connection));
  --leased_;
  cv_.notify_all();
}

void PostgresPool::Warm() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (leased_ + static_cast<int>(idle_.size()) >= size_) return;
    }
    std::unique_ptr<pqxx::connection> connection;
    try {
      connection = std::make_unique<pqxx::connection>(conninfo_);
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard lock(mu_);
    if (leased_ + static_cast<int>(idle_.size()) >= size_) return;
    idle_.push_back(std::move(connection));
  }
}

base::Result<PostgresPool::Lease> PostgresPool::Acquire(const base::Context& ctx) {
  std::unique_ptr<pqxx::connection> connection;
  {
    // The context's end wakes the wait whatever clock its deadline is kept on; under `mu_`, so
    // that an end between the check and the wait is not missed.
    base::Subscription ended = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || leased_ < size_; });
    if (ctx.Done() || leased_ >= size_) return base::Fail("Registry PostgreSQL pool wait ended");
    ++leased_;
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  Lease lease;
  lease.pool_ = this;
  // Idle connections whose server went away since they were given back are finished here, before
  // any statement runs on them; at most the pool's size of them.
  while (connection && !Usable(*connection)) {
    Finish(std::move(connection));
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!connection) {
    try {
      connection = std::make_unique<pqxx::connection>(conninfo_);
    } catch (const std::exception&) {
      // The lease gives the slot back; the cause may name the server, never a password.
      return base::Fail("Registry PostgreSQL connection unavailable");
    }
  }
  lease.connection_ = std::move(connection);
  return lease;
}

}  // namespace cspregistryv2
