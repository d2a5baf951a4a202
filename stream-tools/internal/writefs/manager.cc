/*
 * Keeps a table of write transactions, each wrapping a stage from the target and keyed by a random
 * ID. Begin reserves a slot, lets the target create the stage outside the manager's lock and then
 * publishes the record; Append, Commit and Abort look it up and work under its own lock. A failed
 * stage call ends the transaction and tries to clean up, and the slot is freed once that succeeds.
 * Where both locks are needed, the transaction's comes first, so a transaction must not be locked
 * while mu_ is held. Close waits for Begin calls in progress before it aborts what is left.
 */
#include "stream-tools/internal/writefs/manager.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/stage.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace writefs {

using readonlyfs::CheckContext;

namespace {

// Aborts a stage with a deadline of its own, so that clean-up runs even after the caller gave up.
base::Status AbortStage(continuous::Clock& clock, Stage& stage) {
  auto [ctx, cancel] = continuous::WithTimeout(clock, base::Context(), kCleanupTimeout);
  auto aborted = stage.Abort(ctx);
  cancel();
  return aborted;
}

}  // namespace

struct Manager::Transaction {
  std::mutex mu;
  std::shared_ptr<Stage> stage;
  primitives::Sha256Hasher digest;
  // Bytes accepted so far, which is also the one offset the next Append may carry.
  int64_t size = 0;
  int64_t expected = -1;
  // Set once no more content or new commit is taken, even if the clean-up failed and the slot is
  // still held.
  bool terminal = false;
  bool committed = false;
  // Whether a slot in active_ is still held; Complete clears it, so a repeated Abort frees the
  // slot just once.
  bool counted = true;
  std::string final_digest;
  std::optional<base::Error> result;
};

Manager::Manager(std::shared_ptr<continuous::Clock> clock)
    : clock_(clock ? std::move(clock) : continuous::SystemClock()) {}

std::unique_ptr<Manager> NewManager(std::shared_ptr<continuous::Clock> clock) {
  return std::make_unique<Manager>(std::move(clock));
}

void Manager::FinishPending(const std::string& id, std::shared_ptr<Transaction> kept) {
  {
    std::lock_guard lock(mu_);
    if (kept) {
      records_[id] = std::move(kept);
    } else {
      --active_;
    }
    --pending_;
  }
  changed_.notify_all();
}

base::Result<std::string> Manager::Begin(const base::Context& ctx, Target* target,
                                         std::string_view path, int64_t expected,
                                         const Conditions& conditions) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!readonlyfs::SplitSharePath(path, {.root_allowed = false})) {
    return base::Fail(ErrUnsafePath);
  }
  if (target == nullptr || expected < -1 || expected > kMaxWriteBytes || !conditions.Consistent()) {
    return base::Fail(ErrLimit);
  }
  uint8_t random[32];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(random));
  const std::string id = base::HexEncode(random);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrWriteClosed);
    if (active_ >= kMaxActiveTransactions) return base::Fail(ErrLimit);
    // Slot and pending mark are taken together before the target is called: parallel Begin calls
    // cannot overshoot the limit, and Close knows to wait for this one.
    ++active_;
    ++pending_;
  }

  auto begun = target->Begin(ctx, path, conditions);
  if (!begun || !*begun) {
    FinishPending(id, nullptr);
    return base::Fail(begun ? ErrUnsupported : begun.error());
  }

  auto transaction = std::make_shared<Transaction>();
  transaction->stage = std::move(*begun);
  transaction->expected = expected;
  bool refused;
  {
    std::lock_guard lock(mu_);
    // Checked again because Close may have set closed_, or the caller given up, while the target
    // was working without the lock.
    refused = closed_ || ctx.Done();
    if (!refused) {
      records_[id] = transaction;
      // Dropped under the same lock that adds the record, so a Close that sees no pending Begin
      // also sees this stage.
      --pending_;
    }
  }
  if (!refused) {
    changed_.notify_all();
    return id;
  }
  auto aborted = AbortStage(*clock_, *transaction->stage);
  transaction->terminal = true;
  base::Error err = aborted ? ErrWriteClosed : JoinErrors(ErrWriteClosed, aborted.error());
  transaction->result = err;
  // If the abort failed, the record is kept with its slot, so that Close can try the abort again.
  FinishPending(id, aborted ? nullptr : transaction);
  return base::Fail(err);
}

base::Result<std::shared_ptr<Manager::Transaction>> Manager::Lookup(std::string_view id) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrWriteClosed);
  auto it = records_.find(id);
  if (it == records_.end()) return base::Fail(ErrUnknownWrite);
  return it->second;
}

void Manager::Complete(const std::string& id, Transaction& transaction) {
  std::lock_guard lock(mu_);
  if (!transaction.counted) return;
  transaction.counted = false;
  --active_;
  completed_.push_back(id);
  // Forgets the oldest finished one: when the 65th is added, the first loses its record and its ID
  // becomes unknown.
  while (completed_.size() > kRememberedTransactions) {
    records_.erase(completed_.front());
    completed_.pop_front();
  }
}

base::Status Manager::Append(const base::Context& ctx, std::string_view id, int64_t offset,
                             base::ByteSpan data) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transaction> transaction, Lookup(id));
  std::lock_guard lock(transaction->mu);
  if (transaction->terminal) return base::Fail(ErrWriteClosed);
  const int64_t length = static_cast<int64_t>(data.size());
  // A refusal here leaves the transaction open. With 10 bytes announced and 5 held, offset 5 takes
  // up to 5 bytes; 6 would make 11 and are refused.
  if (offset != transaction->size || data.empty() || data.size() > kMaxAppendBytes ||
      transaction->size + length > kMaxWriteBytes ||
      (transaction->expected >= 0 && transaction->size + length > transaction->expected)) {
    return base::Fail(ErrIncomplete);
  }
  auto appended = transaction->stage->Append(ctx, data);
  if (!appended) {
    transaction->terminal = true;
    auto aborted = AbortStage(*clock_, *transaction->stage);
    base::Error err = aborted ? appended.error() : JoinErrors(appended.error(), aborted.error());
    transaction->result = err;
    // Skipped when the clean-up failed: the transaction then keeps its slot and record until an
    // Abort succeeds.
    if (aborted) Complete(std::string(id), *transaction);
    return base::Fail(err);
  }
  transaction->digest.Update(data);
  transaction->size += length;
  return base::Ok();
}

base::Status Manager::Commit(const base::Context& ctx, std::string_view id,
                             std::string_view digest) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transaction> transaction, Lookup(id));
  std::lock_guard lock(transaction->mu);
  if (transaction->terminal) {
    // A peer repeating a commit that went through gets success for the same digest and a conflict
    // for another; after a failure it gets the stored error.
    if (transaction->committed && transaction->final_digest == digest) return base::Ok();
    if (transaction->result) return base::Fail(*transaction->result);
    return base::Fail(ErrConflict);
  }
  // Finishing a copy leaves the running hash able to take more, since a refused digest or size
  // does not end the transaction.
  primitives::Sha256Hasher copy = transaction->digest;
  const std::string expected_digest = base::HexEncode(copy.Final());
  if (digest.size() != expected_digest.size() ||
      !base::ConstantTimeEqual(base::AsBytes(digest), base::AsBytes(expected_digest))) {
    return base::Fail(ErrChecksum);
  }
  if (transaction->expected >= 0 && transaction->size != transaction->expected) {
    return base::Fail(ErrIncomplete);
  }
  TW_RETURN_IF_ERROR(CheckContext(ctx));

  auto committed = transaction->stage->Commit(ctx, transaction->size, digest);
  transaction->terminal = true;
  transaction->final_digest = std::string(digest);
  if (!committed) {
    auto aborted = AbortStage(*clock_, *transaction->stage);
    base::Error err = aborted ? committed.error() : JoinErrors(committed.error(), aborted.error());
    transaction->result = err;
    if (aborted) Complete(std::string(id), *transaction);
    return base::Fail(err);
  }
  transaction->committed = true;
  Complete(std::string(id), *transaction);
  return base::Ok();
}

base::Status Manager::Abort(const base::Context& ctx, std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Transaction> transaction, Lookup(id));
  std::lock_guard lock(transaction->mu);
  if (transaction->committed) return base::Fail(ErrConflict);
  TW_RETURN_IF_ERROR(transaction->stage->Abort(ctx));
  transaction->terminal = true;
  Complete(std::string(id), *transaction);
  return base::Ok();
}

base::Status Manager::Close(const base::Context& ctx) {
  // Registered before the lock is taken: a callback of an ended context runs at once.
  base::Subscription wake = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between the check of ctx and the wait, where
    // it would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::vector<std::shared_ptr<Transaction>> transactions;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    while (pending_ > 0) {
      // closed_ stays set on this way out; a later Close can still do the aborts.
      if (auto err = ctx.Err()) return base::Fail(*err);
      changed_.wait(lock);
    }
    for (auto& [id, transaction] : records_) transactions.push_back(transaction);
  }
  wake.Reset();
  std::vector<base::Error> failures;
  for (auto& transaction : transactions) {
    std::lock_guard lock(transaction->mu);
    if (transaction->committed) continue;
    if (auto aborted = transaction->stage->Abort(ctx); !aborted) {
      failures.push_back(aborted.error());
    }
    transaction->terminal = true;
  }
  return JoinErrors(failures);
}

}  // namespace writefs
