#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_MANAGER_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_MANAGER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/writefs/conditions.h"
#include "stream-tools/internal/writefs/filesystem.h"
#include "streaming-worker/continuous/clock.h"

namespace writefs {

// Turns staged writes into transactions that a remote peer drives piece by piece: it begins one
// and gets an opaque ID, appends the content in order at explicit offsets, and commits with the
// SHA-256 of the whole content (checked here in constant time before the stage verifies the file
// on disk again), or aborts. The outcome of the last 64 finished transactions is remembered, so a
// peer that lost the answer to a commit may commit again with the same digest. The file service
// core keeps one per writable root.
class Manager {
 public:
  // A null `clock` measures the bound of a stage's clean-up on the system's continuous clock.
  explicit Manager(std::shared_ptr<continuous::Clock> clock = nullptr);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `expected` is the announced total size, or -1 when it is not announced.
  base::Result<std::string> Begin(const base::Context& ctx, Target* target, std::string_view path,
                                  int64_t expected, const Conditions& conditions);
  base::Status Append(const base::Context& ctx, std::string_view id, int64_t offset,
                      base::ByteSpan data);
  base::Status Commit(const base::Context& ctx, std::string_view id, std::string_view digest);
  base::Status Abort(const base::Context& ctx, std::string_view id);
  // Refuses further work, waits for Begin calls in progress (or the end of `ctx`) and discards
  // the stage of every transaction that was not committed.
  base::Status Close(const base::Context& ctx);

 private:
  struct Transaction;

  base::Result<std::shared_ptr<Transaction>> Lookup(std::string_view id);
  // Frees the transaction's slot and remembers its outcome; runs with its lock held.
  void Complete(const std::string& id, Transaction& transaction);
  // Ends a Begin that took a slot: keeps the record of a stage that could not be cleaned up
  // (still holding its slot), frees the slot otherwise.
  void FinishPending(const std::string& id, std::shared_ptr<Transaction> kept);

  std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Transaction>, std::less<>> records_;
  std::deque<std::string> completed_;
  int active_ = 0;
  int pending_ = 0;
};

// An open manager with no transactions.
std::unique_ptr<Manager> NewManager(std::shared_ptr<continuous::Clock> clock = nullptr);

inline constexpr int kMaxActiveTransactions = 8;
inline constexpr size_t kRememberedTransactions = 64;

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_MANAGER_H_
