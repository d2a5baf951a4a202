#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_STREAM_DIGEST_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_STREAM_DIGEST_H_

#include <array>
#include <cstdint>

#include "base/bytes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace filetransfer {

// SHA-256 of a payload stream as both ends count it. Payloads run to a TiB and every byte is
// hashed once by the sender and once by the receiver, so this uses the library whose SHA-256
// takes the processor's SHA instructions (about six times the portable code's rate here); the
// short digests elsewhere stay with primitives::Sha256.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void Update(base::ByteSpan data);
  // The digest of everything so far; starts over with an empty input.
  std::array<uint8_t, 32> Final();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_STREAM_DIGEST_H_
