#include "base/random.h"

#include <sodium.h>

#include <cstring>

namespace base {
namespace {

class SystemRandomSource : public RandomSource {
 public:
  Status Fill(MutableByteSpan out) override {
    // libsodium reads getrandom(2) and aborts rather than return weak bytes.
    randombytes_buf(out.data(), out.size());
    return Ok();
  }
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
