/*
 * Turns the text a Mobile returned into a transfer descriptor, or rejects it. The text is tried as
 * the descriptor itself and then as a wrapper around one; each reading must name the expected
 * method, direction and state and pass the checks on address, sizes, authorization and
 * certificate. Two helpers serve the transfer code afterwards: one decides whether the wire bytes
 * are the plain file, the other derives a bounded file suffix from the suggested name.
 */
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer_descriptor.h"

#include <openssl/pem.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"

namespace twlink {

namespace {

// Keeps the member as raw JSON text, so it can be parsed again as a descriptor.
struct wrappedResult {
  jsonrecord::Raw result;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("result", &wrappedResult::result),
  };
};

// The value itself, then its member `result` when that is present and not null.
std::vector<std::string> candidates(std::string_view result) {
  std::vector<std::string> out{std::string(result)};
  wrappedResult wrapped;
  if (jsonrecord::ReadLenient(result, wrapped) && !wrapped.result.empty() &&
      wrapped.result.text != "null") {
    out.push_back(wrapped.result.text);
  }
  return out;
}

// True for an empty text as well, so callers test the length first.
bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Zero is allowed and stands for an empty file.
bool sizeInRange(int64_t size) { return size >= 0 && size <= kMobileTransferMaxSize; }

// Requires https with a host and refuses user info, query and fragment, so that the bearer token
// in its header remains the only credential and the address names nothing but the resource.
bool validURL(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  return url->scheme() == "https" && url->has_authority() && !url->encoded_host().empty() &&
         !url->has_userinfo() && !url->has_query() && !url->has_fragment();
}

// The DER bytes of the first PEM block, which must be a certificate.
std::optional<base::Bytes> firstCertificateDER(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  if (!in) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success OpenSSL allocates all three outputs, which are freed below whatever the block's
  // type is. Text before the first block is skipped.
  if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) return std::nullopt;
  std::optional<base::Bytes> der;
  // Copied before `data` is freed. A first block of another type gives no result, even if a
  // certificate follows it.
  if (std::string_view(name) == "CERTIFICATE") der = base::Bytes(data, data + length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// Compares the SHA-256 of the certificate's DER bytes with the stated digest. The 64 hex digits
// decode to 32 bytes, the length of the computed digest, so the comparison gets equal lengths.
bool certificateMatchesPin(const mobileTransferDescriptor& d) {
  if (d.CertificateSHA256.size() != 64 || !isHex(d.CertificateSHA256)) return false;
  auto pin = base::HexDecode(d.CertificateSHA256);
  auto der = firstCertificateDER(d.CertificatePEM);
  if (!pin || !der) return false;
  auto digest = primitives::Sha256(*der);
  return base::ConstantTimeEqual(*pin, digest);
}

bool passes(const mobileTransferDescriptor& d, std::string_view method,
            std::string_view direction, std::string_view state) {
  if (d.TransferRef.empty() || d.Direction != direction || d.State != state ||
      d.Method != method || !validURL(d.URL)) {
    return false;
  }
  // The record's sizes start at -1, so one that was never set fails here. The digests are only
  // measured now; their values count once the transfer compares them.
  if (!sizeInRange(d.PlainSize) || !sizeInRange(d.TransportSize) ||
      d.PlainSHA256.size() != 64 || d.TransportSHA256.size() != 64) {
    return false;
  }
  // Only an upload is cut into pieces; a download may leave the chunk size at 0.
  if (method == "PUT" && (d.MaxChunkBytes < 1 || d.MaxChunkBytes > kMobileTransferMaxChunk)) {
    return false;
  }
  const auto& auth = d.Authorization;
  if (auth.scheme != "Bearer" || auth.token.size() != 64 || !isHex(auth.token) ||
      auth.placement != "Authorization header only") {
    return false;
  }
  return certificateMatchesPin(d);
}

}  // namespace

base::Result<mobileTransferDescriptor> decodeMobileTransferDescriptor(std::string_view result,
                                                                      std::string_view method,
                                                                      std::string_view direction,
                                                                      std::string_view state) {
  for (const auto& candidate : candidates(result)) {
    // Made anew for each candidate, so members read from a rejected one cannot leak into the next.
    mobileTransferDescriptor d;
    if (jsonrecord::ReadLenient(candidate, d) && passes(d, method, direction, state)) return d;
  }
  return base::Fail(ErrMobileTransferDescriptor);
}

bool supportedMobileProtection(const mobileTransferDescriptor& d) {
  return d.Protection.profile == "transport_tls" && !d.Protection.e2ee &&
         d.PlainSize == d.TransportSize && mcpSameDigest(d.PlainSHA256, d.TransportSHA256);
}

std::string boundedMobileTransferSuffix(std::string_view name) {
  // The last element of the name as a path; an empty name (or one of only slashes) is ".".
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty()) name = ".";
  // Only the last extension counts: "docs/archive.tar.GZ" gives ".gz", and "README" has no dot and
  // gives ".bin".
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The limit of 12 includes the dot, leaving 11 characters of a-z and 0-9. Spaces, control
  // characters and other symbols therefore cannot enter the local path.
  bool plain = ext.size() <= 12 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
  return plain ? ext : ".bin";
}

}  // namespace twlink
