#ifndef COMPANION_E2EE_E2EE_CIPHERTEXT_TEXT_H_
#define COMPANION_E2EE_E2EE_CIPHERTEXT_TEXT_H_

// The unpadded base64url text of a frame's ciphertext, three bytes to four characters at a time.
// It gives exactly what base::Base64UrlEncode gives and accepts exactly what base::Base64UrlDecode
// accepts; it exists because a frame carries up to 512 KiB, and the general bit-by-bit codec made
// up 58 % of the time of a 64 KiB Seal and Open (BM_E2eeChannelSealOpen: ratio 0.40 with it).

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace e2ee {

std::string EncodeCiphertext(base::ByteSpan bytes);
// Decodes into `out`, which must hold exactly the decoded length; false for text that is not
// strict unpadded base64url of that length.
bool DecodeCiphertext(std::string_view text, base::MutableByteSpan out);
// The length of the text of `n` bytes.
constexpr size_t CiphertextTextLength(size_t n) {
  return (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_CIPHERTEXT_TEXT_H_
