#ifndef TESTING_RELAYV2_TEST_AUTHORITY_H_
#define TESTING_RELAYV2_TEST_AUTHORITY_H_

// The relay v2 admitting authority of the tests. The system has none: a relay deployment puts
// its own behind the relay server. This one checks what a genuine one must: the ticket under the
// Registry key of the test custody (with its Registry records), the proof it was issued for
// signed by the requester, the possession signature over exactly the 95- or 105-byte message
// under the requester's identity key, a server time inside the ticket's life, and single use of
// each ticket. It signs product acknowledgements with the same Registry key. A test may make it
// refuse every registration, fail with a node authority stage, or stall until released.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internetrelay/relay_v2_authority.h"

namespace relayv2 {

inline const base::Error& ErrRefused = base::Sentinel("test relay v2 authority refused");

struct AuthorityOptions {
  enum class Mode { kAdmit, kRefuse, kFailStage, kStall };
  std::string audience;
  base::Bytes registry_key_id;  // 32 bytes
  base::Bytes registry_seed;    // 32 bytes
  Mode mode = Mode::kAdmit;
  std::string stage;  // kFailStage
};

// "KEY VALUE" lines: "audience", "registry-key-id" (hex), "registry-seed" (hex) and "mode"
// ("admit", "refuse", "stall", or "fail" and a stage text).
base::Result<AuthorityOptions> ParseAuthorityFile(std::string_view text);
std::string AuthorityFileText(const AuthorityOptions& options);

class TestAuthority final : public internetrelay::RelayV2Authority {
 public:
  explicit TestAuthority(AuthorityOptions options);
  // Reads its options from `path` at every call, so a test changes the mode between
  // registrations by writing the file again. Used tickets are remembered across changes.
  static base::Result<std::shared_ptr<TestAuthority>> FromFile(std::string path);

  base::Result<internetrelay::AdmittedPostJoinRegistration> AdmitPostJoinRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) override;
  base::Result<internetrelay::AdmittedRelayRegistration> AdmitRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) override;
  base::Result<base::Bytes> SignRelayProductAcknowledgement(base::ByteSpan binding_digest) override;

  // Calls waiting in stall mode; `ReleaseStalls` lets them all refuse.
  int Stalled() const;
  void ReleaseStalls();
  int Admitted() const;

 private:
  // The mode's answer before any check: refusal, stage failure, or a stall that ends refused.
  base::Status Gate();
  // Marks the ticket used; false when it was used before.
  bool Claim(base::ByteSpan ticket_id);

  // The options in force now: re-read from the file when there is one.
  AuthorityOptions Options();

  std::string path_;
  AuthorityOptions options_;  // under mu_
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int stalled_ = 0;
  int admitted_ = 0;
  std::set<base::Bytes> used_;
};

}  // namespace relayv2

#endif  // TESTING_RELAYV2_TEST_AUTHORITY_H_
