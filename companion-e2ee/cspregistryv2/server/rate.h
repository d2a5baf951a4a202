#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_RATE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_RATE_H_

// How often one network address and one registered identity may make the Registry work: three
// sliding windows of 60 s, kept in memory only. The source window counts requests of senders
// without a registered identity, the binding window counts the distinct proofs of an identity,
// and the replay window counts what an identity repeats.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

inline constexpr size_t kAddressWindowLimit = 60;
inline constexpr size_t kAddressKeyLimit = 4096;
inline constexpr size_t kBindingWindowLimit = 30;
inline constexpr size_t kBindingKeyLimit = 8192;
inline constexpr size_t kBindingProofLimit = 300;
inline constexpr uint64_t kMaxProofLifetimeMS = 420000;
// A proof is remembered for this long after it expires, the receipt skew of a request.
inline constexpr uint64_t kProofMemoryMS = 120000;

// A sender's IP address: 4 bytes for IPv4, an IPv4-mapped IPv6 address included, 16 for IPv6.
// Any other length is an invalid address.
class SourceAddress {
 public:
  SourceAddress() = default;
  // The 4 or 16 bytes of an IP address, the mapped form folded to IPv4.
  static SourceAddress FromIP(base::ByteSpan ip);
  bool valid() const { return ip_.size() == 4 || ip_.size() == 16; }
  base::ByteSpan bytes() const { return ip_; }

 private:
  base::Bytes ip_;
};

using Key32 = std::array<uint8_t, 32>;

class RegistryRateLimiter {
 public:
  enum class AddressWindow { kSource, kReplay };

  bool admitAddressClock(AddressWindow window, const SourceAddress& address,
                         continuous::WallClock& clock);

  struct BindingAdmission {
    bool admitted = false;
    // The identity window was left alone; the caller charges the replay window instead.
    bool charge_replay = false;
  };
  BindingAdmission admitBindingProofClock(uint64_t proof_expiry_ms, continuous::WallClock& clock,
                                          const cspidentity::Binding& identity,
                                          base::ByteSpan proof_digest);

  // How many windows a map holds, for tests of pruning.
  size_t windows(AddressWindow window) const;

 private:
  struct Window {
    std::vector<continuous::WallTime> events;
    continuous::WallTime last{};
    std::map<Key32, continuous::WallTime> proofs;
  };
  using Windows = std::map<Key32, Window>;

  static bool admitRegistryWindow(Windows& map, continuous::WallTime now, size_t limit,
                                  size_t key_limit, const Key32& key);
  static void pruneRegistryWindows(Windows& map, continuous::WallTime now);

  mutable std::mutex mu_;
  Windows sources_;
  Windows bindings_;
  Windows replays_;
};

struct RateProof {
  uint64_t expiry_ms = 0;
  Key32 digest{};
};

// The proof an identity's request carries, and when it stops counting.
RateProof requestRateProof(base::ByteSpan raw, const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_RATE_H_
