#ifndef COMPANION_E2EE_CSPJOINRUNTIME_RECONCILIATION_FRAGMENTS_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_RECONCILIATION_FRAGMENTS_H_

// The fragments that carry a prepared reconciliation's blobs over the reconciliation Join's
// Noise transport: each blob (request, evidence, response) is cut into one to four fragments
// that all name the request, the blob's digest and its length, so that a fragment of one blob can
// neither stand in for one of another nor change a blob without being noticed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/transport.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspreconcile/response.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspjoinruntime {

inline constexpr std::string_view kFragmentDomain = "TW prepared reconciliation fragment v1";
inline constexpr std::string_view kKindRequest = "request";
inline constexpr std::string_view kKindEvidence = "evidence";
inline constexpr std::string_view kKindResponse = "response";
inline constexpr size_t kFragmentPayload = 12288;
inline constexpr size_t kMaxFragments = 4;
// The Noise transport's plaintext limit.
inline constexpr size_t kMaxFragmentPlaintext = 16368;
inline constexpr size_t kMaxRequestBlob = cspreconcile::kRequestBound;
inline constexpr size_t kMaxEvidenceBlob = cspreconcile::kEvidenceBound;
inline constexpr size_t kMaxResponseBlob = cspreconcile::kResponseBound;

struct reconciliationFragment {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  cspwire::ByteString RequestSHA256;
  cspwire::ByteString BlobSHA256;
  uint64_t TotalBytes = 0;
  uint64_t Index = 0;
  uint64_t Count = 0;
  cspwire::ByteString Payload;

  using T = reconciliationFragment;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Kind", &T::Kind),
      cspwire::Field(4, "RequestSHA256", &T::RequestSHA256),
      cspwire::Field(5, "BlobSHA256", &T::BlobSHA256),
      cspwire::Field(6, "TotalBytes", &T::TotalBytes),
      cspwire::Field(7, "Index", &T::Index),
      cspwire::Field(8, "Count", &T::Count),
      cspwire::Field(9, "Payload", &T::Payload),
  };
};

// Puts one blob back together from its fragment plaintexts, in the order they arrive. The
// request digest may start as 32 zero bytes for a request blob, which then takes the first
// fragment's. Any failure wipes what was assembled.
class reconciliationBlobAssembler {
 public:
  reconciliationBlobAssembler(std::string_view kind, size_t maximum,
                              const std::array<uint8_t, 32>& request_sha256);
  reconciliationBlobAssembler(const reconciliationBlobAssembler&) = delete;
  reconciliationBlobAssembler& operator=(const reconciliationBlobAssembler&) = delete;
  ~reconciliationBlobAssembler();

  // One decrypted fragment; the plaintext is the caller's to wipe.
  base::Status Accept(base::ByteSpan plaintext);
  bool Complete() const { return first_.has_value() && accepted_ == first_->Count; }
  // The whole blob once complete, checked against its length and digest.
  base::Result<base::SecureBytes> Take();
  const std::array<uint8_t, 32>& RequestSHA256() const { return request_sha256_; }

 private:
  base::Error Fail(const base::Error& error);

  const std::string kind_;
  const size_t maximum_;
  std::array<uint8_t, 32> request_sha256_;
  std::optional<reconciliationFragment> first_;
  uint64_t accepted_ = 0;
  base::SecureBytes assembled_;
};

// Sends `blob` as fragments sealed by the transport under `t0`, one frame of kind 0x20 each.
base::Status writeReconciliationBlob(Connection* connection, cspjoin::Transport* transport,
                                     base::ByteSpan t0, std::string_view kind, base::ByteSpan blob,
                                     size_t maximum, const std::array<uint8_t, 32>& request_sha256);
// Reads one blob of `kind` from frames of kind 0x20.
base::Result<base::SecureBytes> readReconciliationBlob(
    Connection* connection, cspjoin::Transport* transport, base::ByteSpan t0, std::string_view kind,
    size_t maximum, const std::array<uint8_t, 32>& request_sha256);

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_RECONCILIATION_FRAGMENTS_H_
