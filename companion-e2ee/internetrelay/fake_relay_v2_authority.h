/*
 * Plays the relay's admission authority with scripted answers. The two setters store a result, and
 * the matching admission calls record their arguments and return a copy of it. An answer stays in
 * place until it is replaced, so repeated calls get the same one; before any is set, admission
 * fails. One mutex covers answers and records, so a test thread can set or read them while calls
 * arrive on others.
 */
#ifndef COMPANION_E2EE_INTERNETRELAY_FAKE_RELAY_V2_AUTHORITY_H_
#define COMPANION_E2EE_INTERNETRELAY_FAKE_RELAY_V2_AUTHORITY_H_

#include <mutex>
#include <optional>
#include <vector>

#include "companion-e2ee/internetrelay/relay_v2_authority.h"

namespace internetrelay {

// An authority that admits whatever it is told to: the next answers are the test's, and it
// keeps what each call was given.
class FakeRelayV2Authority final : public RelayV2Authority {
 public:
  // Holds its own copies, since the spans passed to an admission call need not outlive it. Both
  // kinds of admission share this type and carry no mark of which was called.
  struct Call {
    base::Bytes proof, ticket, signature;
    std::array<uint8_t, 32> transcript{}, challenge{};
    uint64_t server_time_ms = 0;
  };

  void AdmitInitial(base::Result<AdmittedRelayRegistration> answer) {
    std::lock_guard lock(mu_);
    initial_ = std::move(answer);
  }
  void AdmitPostJoin(base::Result<AdmittedPostJoinRegistration> answer) {
    std::lock_guard lock(mu_);
    post_join_ = std::move(answer);
  }
  // Returns a snapshot, so the test inspects it without holding the lock.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<AdmittedPostJoinRegistration> AdmitPostJoinRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) override {
    std::lock_guard lock(mu_);
    // Recorded before answering, so refused admissions show up in Calls as well.
    Record(proof, ticket, transcript, challenge, signature, server_time_ms);
    return post_join_;
  }
  base::Result<AdmittedRelayRegistration> AdmitRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) override {
    std::lock_guard lock(mu_);
    Record(proof, ticket, transcript, challenge, signature, server_time_ms);
    return initial_;
  }
  base::Result<base::Bytes> SignRelayProductAcknowledgement(base::ByteSpan) override {
    // A fixed 64-byte value that does not depend on the input; this call is not recorded.
    return base::Bytes(64, 0x5e);
  }

 private:
  // The caller must already hold `mu_`.
  void Record(base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& t,
              const std::array<uint8_t, 32>& c, base::ByteSpan signature, uint64_t now) {
    // The order follows the fields of Call, not the parameters. `t` and `c` have the same type, so
    // swapping them would still compile.
    calls_.push_back({base::ToBytes(proof), base::ToBytes(ticket), base::ToBytes(signature), t, c,
                      now});
  }

  mutable std::mutex mu_;
  base::Result<AdmittedRelayRegistration> initial_ = base::Fail("not admitted");
  base::Result<AdmittedPostJoinRegistration> post_join_ = base::Fail("not admitted");
  std::vector<Call> calls_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_FAKE_RELAY_V2_AUTHORITY_H_
