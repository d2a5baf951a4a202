// Feeds arbitrary bytes to the two decoders of material the link program did not make in this
// run: an embedded trust text (a build-time value, which a tampered build could hold) and the
// stored agent identity (a tampered vault). Whatever either accepts must keep its rules, and
// nothing may crash or read out of bounds.
//
// Input: a mode byte, then the text or the record's plaintext. Mode bit 0 picks the decoder; for
// a text, bits 1 to 3 the bound (32 bytes, 64 KiB, or the envelope bound).

#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/local_agent_identity.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void FuzzText(std::string_view text, uint8_t mode) {
  const size_t bounds[] = {32, 65536, csplinkruntime::kMaxEmbeddedEnvelopeSize};
  const size_t bound = bounds[(mode >> 1) % 3];
  auto decoded = csplinkruntime::decodeEmbeddedText(text, bound);
  if (!decoded) return;
  // Only the one canonical form of 1 to `bound` bytes is accepted.
  Check(!decoded->empty() && decoded->size() <= bound);
  Check(base::Base64UrlEncode(*decoded) == text);
}

void FuzzRecord(base::ByteSpan plaintext) {
  cspvault::LoadedRecord loaded;
  loaded.AAD.RecordID = csplinkruntime::agentIdentityRecordID();
  loaded.AAD.Purpose = std::string(csplinkruntime::kAgentIdentityPurpose);
  loaded.AAD.SchemaVersion = csplinkruntime::kAgentIdentitySchema;
  loaded.AAD.RecordGeneration = 1;
  loaded.Plaintext.assign(plaintext.begin(), plaintext.end());
  auto identity = csplinkruntime::decodeLocalAgentIdentity(loaded);
  if (!identity) return;
  const cspidentity::Binding& b = identity->binding;
  Check(b.Validate().has_value() && b.Kind == cspidentity::kKindAgent);
  Check(base::ConstantTimeEqual(b.IdentityKey, base::ByteSpan(identity->privateKey).subspan(32)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const base::ByteSpan rest(data + 1, size - 1);
  if (mode & 1) {
    FuzzRecord(rest);
  } else {
    FuzzText(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), mode);
  }
  return 0;
}
