// Fragment decoding and blob assembly of a prepared reconciliation, as the agent does it with
// every decrypted frame. The first byte picks the kind (request, evidence, response) and whether
// the request digest is known; the rest is a sequence of fragment plaintexts, each behind a
// two-byte big-endian length. Assembly must never crash, and a blob it returns must have the
// length and digest its fragments announced.

#include <array>
#include <cstdlib>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoinruntime/reconciliation_fragments.h"
#include "companion-e2ee/cspwire/exact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cspjoinruntime;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view kinds[] = {kKindRequest, kKindEvidence, kKindResponse};
  const size_t maxima[] = {kMaxRequestBlob, kMaxEvidenceBlob, kMaxResponseBlob};
  const size_t pick = mode % 3;
  std::array<uint8_t, 32> digest{};
  // The seeds name the request 0x2D...; mode bit 2 leaves it to the first request fragment.
  if ((mode & 4) == 0) digest.fill(0x2D);
  reconciliationBlobAssembler assembler(kinds[pick], maxima[pick], digest);
  size_t at = 1;
  while (at + 2 <= size && !assembler.Complete()) {
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (length > size - at) break;
    const base::ByteSpan plaintext(data + at, length);
    at += length;
    reconciliationFragment fragment;
    if (cspwire::UnmarshalExact(plaintext, fragment)) {
      // What decodes exactly is its own canonical encoding.
      auto again = cspwire::MarshalExact(fragment);
      if (!again || base::ByteSpan(*again).size() != plaintext.size() ||
          !std::equal(again->begin(), again->end(), plaintext.begin())) {
        std::abort();
      }
    }
    if (!assembler.Accept(plaintext)) return 0;
  }
  if (!assembler.Complete()) return 0;
  auto blob = assembler.Take();
  if (blob && (blob->empty() || blob->size() > maxima[pick])) std::abort();
  return 0;
}
