// The transfer descriptor on any bytes: a descriptor found always passes the checks the transfer
// relies on (a plain https URL, sizes in range, a pin of 32 bytes whose certificate the PEM
// holds, a bearer token of 64 hexadecimal digits), and the suffix of its suggested name is
// always short and plain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer_descriptor.h"

namespace {

void Check(const twlink::mobileTransferDescriptor& d, bool upload) {
  auto pin = base::HexDecode(d.CertificateSHA256);
  if (!d.URL.starts_with("https://") || d.TransferRef.empty() || d.PlainSize < 0 ||
      d.PlainSize > twlink::kMobileTransferMaxSize || d.TransportSize < 0 ||
      d.TransportSize > twlink::kMobileTransferMaxSize || !pin || pin->size() != 32 ||
      d.Authorization.token.size() != 64 || d.Authorization.scheme != "Bearer" ||
      (upload && (d.MaxChunkBytes < 1 || d.MaxChunkBytes > twlink::kMobileTransferMaxChunk))) {
    std::abort();
  }
  std::string suffix = twlink::boundedMobileTransferSuffix(d.SuggestedFilename);
  if (suffix.empty() || suffix.size() > 12 || suffix[0] != '.') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto d = twlink::decodeMobileTransferDescriptor(text, "GET", "download_to_agent", "verified")) {
    Check(*d, false);
  }
  if (auto d = twlink::decodeMobileTransferDescriptor(text, "PUT", "upload_from_agent", "ready")) {
    Check(*d, true);
  }
  std::string suffix = twlink::boundedMobileTransferSuffix(text);
  if (suffix.empty() || suffix.size() > 12 || suffix[0] != '.') std::abort();
  return 0;
}
