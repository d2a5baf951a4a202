#ifndef BASE_PRIMITIVES_HASH_BEHIND_H_
#define BASE_PRIMITIVES_HASH_BEHIND_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/primitives/hash.h"

namespace primitives {

// SHA-256 of a large input taken on a thread of its own, behind a caller that goes on reading,
// decrypting and writing meanwhile: Update copies the bytes into one of two blocks and hands each
// full block to the thread. For files and transfers of many megabytes, where hashing on the
// caller's thread was a quarter to a third of the time; the digest is Sha256Hasher's. The blocks
// are wiped when it goes. Not copyable; one caller at a time.
class Sha256Behind {
 public:
  static constexpr size_t kDefaultBlock = size_t{512} << 10;

  explicit Sha256Behind(size_t block = kDefaultBlock);
  ~Sha256Behind();
  Sha256Behind(const Sha256Behind&) = delete;
  Sha256Behind& operator=(const Sha256Behind&) = delete;

  void Update(base::ByteSpan data);
  // Waits for the thread, returns the digest of everything so far and starts over.
  std::array<uint8_t, kSha256Size> Final();

 private:
  // Hands the block being filled to the thread once it has finished the other one.
  void HandOver();
  void Run();

  std::vector<uint8_t> blocks_[2];
  int filling_ = 0;
  size_t filled_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  base::ByteSpan pending_;  // the block the thread hashes; empty when it is idle
  bool busy_ = false;
  bool stop_ = false;
  Sha256Hasher hasher_;  // the thread's alone while busy_
  std::thread worker_;   // last: starts once everything it uses exists
};

}  // namespace primitives

#endif  // BASE_PRIMITIVES_HASH_BEHIND_H_
