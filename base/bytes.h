#ifndef BASE_BYTES_H_
#define BASE_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

// Overwrites memory with zeros in a way the optimiser may not remove.
void Wipe(void* data, size_t size);
inline void Wipe(MutableByteSpan bytes) { Wipe(bytes.data(), bytes.size()); }
void Wipe(std::string& text);

// Allocator that zeroes every block before giving it back, so that key material, decrypted
// plaintexts and passphrases do not linger in freed memory (also across vector growth).
template <typename T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer that wipes itself when it is freed.
using SecureBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// A fixed-size secret (a key, a seed) that wipes itself when it goes away.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(ByteSpan from) {
    bytes_.fill(0);
    if (from.size() == N) std::copy(from.begin(), from.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  operator ByteSpan() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

// Compares in time that depends only on the lengths; different lengths compare unequal.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

// Whether every byte is zero (an empty span is). Examines every byte, so the time taken does not
// tell where a non-zero byte is.
inline bool AllZero(ByteSpan bytes) {
  uint8_t acc = 0;
  for (uint8_t b : bytes) acc |= b;
  return acc == 0;
}

inline ByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes ToBytes(ByteSpan bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Appends the pieces one after another; the building block of "label, 0x00, payload" inputs.
template <typename Buffer = Bytes>
void Append(Buffer& out, ByteSpan piece) {
  out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace base

#endif  // BASE_BYTES_H_
