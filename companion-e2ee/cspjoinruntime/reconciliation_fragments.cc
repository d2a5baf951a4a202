/*
 * Cuts a blob into fragments of at most 12288 payload bytes, sends each as an encrypted frame, and
 * rebuilds the blob on the other side. The writer hashes the whole blob first, because every
 * fragment carries that digest along with the total length and the fragment count. The reader
 * decrypts frame by frame and passes each plaintext to an assembler, which takes indexes strictly
 * in order and holds later fragments to the first one's metadata. Length and digest are checked
 * only at the end, so no bytes reach the caller before the whole blob has matched. Payload buffers
 * are wiped as soon as each step is done with them.
 */
#include "companion-e2ee/cspjoinruntime/reconciliation_fragments.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"

namespace cspjoinruntime {
namespace {

const base::Error& ErrBlobRejected = base::Sentinel("prepared reconciliation blob rejected");
const base::Error& ErrCountRejected =
    base::Sentinel("prepared reconciliation fragment count rejected");
const base::Error& ErrEncodingRejected =
    base::Sentinel("prepared reconciliation fragment encoding rejected");
const base::Error& ErrTransportFailed =
    base::Sentinel("prepared reconciliation fragment transport failed");
const base::Error& ErrAuthenticationFailed =
    base::Sentinel("prepared reconciliation fragment authentication failed");
// Also returned for a fragment that arrives after the blob is complete, and for a Take() before it
// is.
const base::Error& ErrFragmentRejected =
    base::Sentinel("prepared reconciliation fragment rejected");
const base::Error& ErrSubstitution =
    base::Sentinel("prepared reconciliation fragment substitution");
// Accept() also gives this error when a payload would push the assembled bytes past the maximum.
const base::Error& ErrRequestBinding =
    base::Sentinel("prepared reconciliation fragment request binding rejected");
const base::Error& ErrDigestRejected =
    base::Sentinel("prepared reconciliation blob digest rejected");

// Sizes are compared first, so a length mismatch ends early; only the contents go through the
// constant-time comparison.
bool Equal(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// The wipe must come before clear(), which sets the size to zero and would leave the wipe nothing
// to cover.
void Wipe(base::Bytes& bytes) {
  base::Wipe(bytes);
  bytes.clear();
}

void WipePayload(reconciliationFragment& fragment) {
  // A payload can still be null here when decoding failed before reaching that field.
  if (fragment.Payload.IsNull()) return;
  base::SecureBytes& bytes = fragment.Payload.Mutable();
  base::Wipe(base::MutableByteSpan(bytes.data(), bytes.size()));
  bytes.clear();
}

}  // namespace

// The kind is copied into a string, so the caller's view need not outlive the assembler.
reconciliationBlobAssembler::reconciliationBlobAssembler(
    std::string_view kind, size_t maximum, const std::array<uint8_t, 32>& request_sha256)
    : kind_(kind), maximum_(maximum), request_sha256_(request_sha256) {}

reconciliationBlobAssembler::~reconciliationBlobAssembler() {
  base::Wipe(base::MutableByteSpan(assembled_.data(), assembled_.size()));
}

// Drops the partial blob but leaves the fragment count and first_ as they are, so an assembler is
// not restarted by a failure; the reader gives up on the first error.
base::Error reconciliationBlobAssembler::Fail(const base::Error& error) {
  base::Wipe(base::MutableByteSpan(assembled_.data(), assembled_.size()));
  assembled_.clear();
  return error;
}

base::Status reconciliationBlobAssembler::Accept(base::ByteSpan plaintext) {
  if (Complete()) return base::Fail(Fail(ErrFragmentRejected));
  reconciliationFragment f;
  const bool decoded = cspwire::UnmarshalExact(plaintext, f).has_value();
  // The index must equal the number accepted so far, which rejects duplicates, gaps and
  // reordering: after two fragments only index 2 passes. The total and the count are bounded here,
  // before either is relied on.
  const bool valid = decoded && f.Domain == kFragmentDomain && f.Version == 1 && f.Kind == kind_ &&
                     f.RequestSHA256.size() == 32 && f.BlobSHA256.size() == 32 &&
                     f.TotalBytes >= 1 && f.TotalBytes <= maximum_ && f.Count >= 1 &&
                     f.Count <= kMaxFragments && f.Index == accepted_ && !f.Payload.empty() &&
                     f.Payload.size() <= kFragmentPayload;
  if (!valid) {
    WipePayload(f);
    return base::Fail(Fail(ErrFragmentRejected));
  }
  // From the second fragment on, count, total and both digests must repeat the first fragment's,
  // so fragments of two blobs cannot be mixed.
  if (first_) {
    const bool same = f.Count == first_->Count && f.TotalBytes == first_->TotalBytes &&
                      Equal(f.RequestSHA256, first_->RequestSHA256) &&
                      Equal(f.BlobSHA256, first_->BlobSHA256);
    if (!same) {
      WipePayload(f);
      return base::Fail(Fail(ErrSubstitution));
    }
  } else if (kind_ == kKindRequest && base::AllZero(request_sha256_)) {
    // Runs only for the first fragment of a request whose digest was not known beforehand. The
    // digest check below then holds for this fragment and binds the later ones.
    std::copy(f.RequestSHA256.begin(), f.RequestSHA256.end(), request_sha256_.begin());
  }
  // The size is tested before appending, so the buffer never grows past the maximum even if the
  // payloads add up to more than the declared total.
  if (!Equal(f.RequestSHA256, request_sha256_) || assembled_.size() + f.Payload.size() > maximum_) {
    WipePayload(f);
    return base::Fail(Fail(ErrRequestBinding));
  }
  assembled_.insert(assembled_.end(), f.Payload.begin(), f.Payload.end());
  WipePayload(f);
  // Stored only after the payload was wiped, so first_ keeps the metadata and no blob bytes.
  // Setting it is also what lets Complete() become true.
  if (!first_) first_ = std::move(f);
  ++accepted_;
  return base::Ok();
}

base::Result<base::SecureBytes> reconciliationBlobAssembler::Take() {
  if (!Complete()) return base::Fail(Fail(ErrFragmentRejected));
  // The per-fragment checks never compare the payload sum with TotalBytes; that happens here,
  // before the digest is computed.
  if (assembled_.size() != first_->TotalBytes ||
      !Equal(primitives::Sha256(assembled_), first_->BlobSHA256)) {
    return base::Fail(Fail(ErrDigestRejected));
  }
  return std::move(assembled_);
}

base::Status writeReconciliationBlob(Connection* connection, cspjoin::Transport* transport,
                                     base::ByteSpan t0, std::string_view kind, base::ByteSpan blob,
                                     size_t maximum,
                                     const std::array<uint8_t, 32>& request_sha256) {
  // Everything is refused before the first frame goes out. An all-zero request digest is allowed
  // for a request only, since the other kinds must name the request they belong to.
  if (connection == nullptr || transport == nullptr || t0.empty() || blob.empty() ||
      blob.size() > maximum || (kind != kKindRequest && base::AllZero(request_sha256))) {
    return base::Fail(ErrBlobRejected);
  }
  const std::array<uint8_t, 32> blob_sha256 = primitives::Sha256(blob);
  // A request sent without a digest names itself, so its RequestSHA256 equals its BlobSHA256. Both
  // operands are lvalues of the same type, so the reference binds to one of them without a copy.
  const std::array<uint8_t, 32>& request =
      kind == kKindRequest && base::AllZero(request_sha256) ? blob_sha256 : request_sha256;
  // Rounds up: 30000 bytes give (30000 + 12287) / 12288 = 3 fragments, with payloads of 12288,
  // 12288 and 5424. Four fragments hold at most 49152 bytes, so one byte more gives 5 and is
  // refused.
  const size_t count = (blob.size() + kFragmentPayload - 1) / kFragmentPayload;
  if (count < 1 || count > kMaxFragments) return base::Fail(ErrCountRejected);
  for (size_t i = 0; i < count; ++i) {
    reconciliationFragment f;
    f.Domain = std::string(kFragmentDomain);
    f.Version = 1;
    f.Kind = std::string(kind);
    f.RequestSHA256 = base::ByteSpan(request);
    f.BlobSHA256 = base::ByteSpan(blob_sha256);
    f.TotalBytes = blob.size();
    f.Index = i;
    f.Count = count;
    const size_t start = i * kFragmentPayload;
    f.Payload = blob.subspan(start, std::min(kFragmentPayload, blob.size() - start));
    base::SecureBytes plaintext;
    const bool encoded = cspwire::MarshalExactTo(f, plaintext).has_value();
    // Wiped before the result is looked at, so a failed encoding clears the payload too.
    WipePayload(f);
    // A full payload leaves 16368 - 12288 = 4080 bytes for the other fields and the encoding.
    if (!encoded || plaintext.size() > kMaxFragmentPlaintext) {
      return base::Fail(ErrEncodingRejected);
    }
    auto ciphertext = transport->Encrypt(plaintext, t0);
    base::Wipe(base::MutableByteSpan(plaintext.data(), plaintext.size()));
    if (!ciphertext) return base::Fail(ErrTransportFailed);
    const bool written = cspwire::WriteFrame(connection, 0x20, *ciphertext).has_value();
    Wipe(*ciphertext);
    // Frames already written stay sent, so the peer may be left with an incomplete blob.
    if (!written) return base::Fail(ErrTransportFailed);
  }
  return base::Ok();
}

base::Result<base::SecureBytes> readReconciliationBlob(
    Connection* connection, cspjoin::Transport* transport, base::ByteSpan t0, std::string_view kind,
    size_t maximum, const std::array<uint8_t, 32>& request_sha256) {
  if (connection == nullptr || transport == nullptr || t0.empty()) {
    return base::Fail(ErrBlobRejected);
  }
  reconciliationBlobAssembler assembler(kind, maximum, request_sha256);
  // The count is unknown until the first fragment is accepted, so one frame is always read.
  // Accept() caps the count at four, which bounds the loop.
  do {
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(connection, 0x20));
    auto plaintext = transport->Decrypt(frame.Payload, t0);
    Wipe(frame.Payload);
    if (!plaintext) return base::Fail(ErrAuthenticationFailed);
    // The outcome is held back until the plaintext is wiped; returning straight from Accept()
    // would skip that on failure.
    auto accepted = assembler.Accept(*plaintext);
    base::Wipe(base::MutableByteSpan(plaintext->data(), plaintext->size()));
    TW_RETURN_IF_ERROR(accepted);
  } while (!assembler.Complete());
  return assembler.Take();
}

}  // namespace cspjoinruntime
