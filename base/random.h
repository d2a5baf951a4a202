#ifndef BASE_RANDOM_H_
#define BASE_RANDOM_H_

#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// Where every random byte of the system comes from, so that tests can make key generation and
// nonces repeatable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or fails.
  virtual Status Fill(MutableByteSpan out) = 0;
};

// The operating system's cryptographic random source, read ahead a page at a time.
RandomSource& SystemRandom();

// A deterministic source for tests: the ChaCha20 key stream of a seed, or fixed bytes followed by
// that stream. Never use it outside tests.
class FakeRandom : public RandomSource {
 public:
  explicit FakeRandom(uint64_t seed = 0);
  // Hands out `prefix` first, then the seeded stream.
  FakeRandom(Bytes prefix, uint64_t seed);
  Status Fill(MutableByteSpan out) override;
  // Makes the next Fill calls fail.
  void FailFrom(size_t calls_from_now) { fail_after_ = calls_from_now; }

 private:
  Bytes prefix_;
  size_t prefix_used_ = 0;
  uint8_t key_[32] = {};
  uint64_t counter_ = 0;
  size_t fail_after_ = SIZE_MAX;
};

}  // namespace base

#endif  // BASE_RANDOM_H_
