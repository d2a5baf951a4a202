/*
 * Passes blocks from the caller to a hashing thread through one slot, pending_, guarded by mu_ and
 * flagged by busy_. The caller fills one block while the thread reads the other, and waits only
 * when it has a block ready before the thread is done.
 */
#include "base/primitives/hash_behind.h"

#include <algorithm>

namespace primitives {

// At least one byte, since with an empty block Update would never consume its input.
Sha256Behind::Sha256Behind(size_t block)
    : blocks_{std::vector<uint8_t>(std::max<size_t>(block, 1)),
              std::vector<uint8_t>(std::max<size_t>(block, 1))},
      worker_([this] { Run(); }) {}

Sha256Behind::~Sha256Behind() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
  for (std::vector<uint8_t>& block : blocks_) base::Wipe(block);
}

void Sha256Behind::Update(base::ByteSpan data) {
  while (!data.empty()) {
    std::vector<uint8_t>& block = blocks_[filling_];
    const size_t n = std::min(data.size(), block.size() - filled_);
    std::copy_n(data.data(), n, block.data() + filled_);
    filled_ += n;
    data = data.subspan(n);
    if (filled_ == block.size()) HandOver();
  }
}

std::array<uint8_t, kSha256Size> Sha256Behind::Final() {
  // Hands over the partly filled last block; after input that ended on a block's edge there is
  // none.
  if (filled_ > 0) HandOver();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !busy_; });
  return hasher_.Final();
}

void Sha256Behind::HandOver() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !busy_; });
  pending_ = base::ByteSpan(blocks_[filling_].data(), filled_);
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
  // The other block was hashed before this one could be handed over.
  filling_ ^= 1;
  filled_ = 0;
}

void Sha256Behind::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    // A block handed over before the end is still hashed: its owner waits in Final.
    if (!busy_) return;
    const base::ByteSpan block = pending_;
    lock.unlock();
    // Hashes without the lock, so the caller can go on; busy_ keeps the block and hasher_
    // untouched meanwhile.
    hasher_.Update(block);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace primitives
