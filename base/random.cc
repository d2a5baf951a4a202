#include "base/random.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace base {
namespace {

// The kernel's random bytes, read ahead a page at a time: a system call costs about a
// microsecond on the virtual machines this runs on, the kernel's own generator about 6 ns a byte,
// and a call through the link API draws twice. Each page is the ChaCha20 key stream of a fresh
// key of 32 bytes from the kernel, which is wiped once the page is filled (about 1 ns a byte).
// The page is wiped by the kernel in a forked child, so that a child never hands out the bytes its
// parent will also hand out, and is kept out of core dumps; bytes are wiped as they are handed
// out. Where the kernel cannot wipe on fork, every draw reads the kernel directly.
class SystemRandomSource : public RandomSource {
 public:
  SystemRandomSource() {
    void* page =
        mmap(nullptr, sizeof(Pool), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (madvise(page, sizeof(Pool), MADV_WIPEONFORK) != 0) {
      munmap(page, sizeof(Pool));
      return;
    }
    madvise(page, sizeof(Pool), MADV_DONTDUMP);
    pool_ = static_cast<Pool*>(page);
  }

  Status Fill(MutableByteSpan out) override {
    if (out.empty()) return Ok();
    if (pool_ == nullptr || out.size() > sizeof(pool_->bytes) / 4) {
      // libsodium reads getrandom(2) and aborts rather than return weak bytes.
      randombytes_buf(out.data(), out.size());
      return Ok();
    }
    std::lock_guard lock(mu_);
    if (pool_->available < out.size()) {
      uint8_t key[crypto_stream_chacha20_KEYBYTES];
      const uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};  // each key serves one page
      randombytes_buf(key, sizeof(key));
      crypto_stream_chacha20(pool_->bytes, sizeof(pool_->bytes), nonce, key);
      sodium_memzero(key, sizeof(key));
      pool_->available = sizeof(pool_->bytes);
    }
    uint8_t* from = pool_->bytes + sizeof(pool_->bytes) - pool_->available;
    std::memcpy(out.data(), from, out.size());
    sodium_memzero(from, out.size());
    pool_->available -= out.size();
    return Ok();
  }

 private:
  struct Pool {
    size_t available;  // zero in a forked child, which makes it read the kernel afresh
    uint8_t bytes[4096 - sizeof(size_t)];
  };
  static_assert(sizeof(Pool) == 4096);

  std::mutex mu_;
  Pool* pool_ = nullptr;
};

}  // namespace

RandomSource& SystemRandom() {
  static SystemRandomSource* source = [] {
    if (sodium_init() < 0) std::abort();
    return new SystemRandomSource();
  }();
  return *source;
}

FakeRandom::FakeRandom(uint64_t seed) : FakeRandom(Bytes{}, seed) {}

FakeRandom::FakeRandom(Bytes prefix, uint64_t seed) : prefix_(std::move(prefix)) {
  std::memcpy(key_, &seed, sizeof(seed));
}

Status FakeRandom::Fill(MutableByteSpan out) {
  if (fail_after_ == 0) return Fail("random source unavailable");
  if (fail_after_ != SIZE_MAX) --fail_after_;
  size_t i = 0;
  while (i < out.size() && prefix_used_ < prefix_.size()) out[i++] = prefix_[prefix_used_++];
  if (i < out.size()) {
    uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    std::memcpy(nonce, &counter_, sizeof(counter_));
    ++counter_;
    crypto_stream_chacha20(out.data() + i, out.size() - i, nonce, key_);
  }
  return Ok();
}

}  // namespace base
