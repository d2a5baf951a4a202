// Feeds arbitrary Companion answers to the two decoders a product session applies to them: the
// call result that must name the request it answers, and the manifest of a completed download.
// Whatever they accept must hold exactly what the session relies on.

#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/csplinkruntime/product_session.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

constexpr std::string_view kRequestID = "fuzz-request-1";
constexpr std::string_view kTransferRef = "transfer:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan payload(data, size);
  if (auto result = csplinkruntime::decodeProductCallResult(payload, kRequestID)) {
    Check(result->request_id == kRequestID);
  }
  if (auto manifest = csplinkruntime::downloadManifest(base::AsText(payload), kTransferRef)) {
    Check(manifest->TransferID == kTransferRef);
    Check(manifest->Direction == cspbulk::kDownload);
    Check(manifest->SHA256.size() == 32);
    Check(manifest->TotalSize <= csplinkruntime::kProductTransferMaximum);
  }
  const std::string augmented =
      csplinkruntime::augmentTransferResult(base::AsText(payload), {{"state", "verified"}});
  Check(!augmented.empty() && augmented.front() == '{');
  return 0;
}
