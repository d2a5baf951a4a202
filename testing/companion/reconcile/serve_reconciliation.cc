/*
 * Plays the Companion's part in one exchange: it reads the request blob, reads one evidence blob
 * per candidate named there, lets the responder check and answer, and writes the answer back.
 * ReadBlob and WriteBlob mirror each other, turning sealed frames of fragments into a blob and
 * back. One request digest ties the exchange together: it is taken from the first request
 * fragment, checked against the request's own bytes, then demanded of the evidence fragments and
 * put on those of the response. The first error ends the exchange.
 */
#include "testing/companion/reconcile/serve_reconciliation.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"
#include "testing/companion/reconcile/internal_bytes.h"

namespace companionreconcile {
namespace {

using detail::Equal;

const base::Error& kFragmentRefused =
    base::Sentinel("test Companion: reconciliation fragment refused");
const base::Error& kNotReconciliation =
    base::Sentinel("test Companion: the Join was not a reconciliation Join");

// The number of candidates a request names, from the Companion's own view of the request.
base::Result<size_t> NamedCandidates(base::ByteSpan request) {
  SignedRecord signed_request;
  RequestRecord body;
  if (!cspwire::UnmarshalExact(request, signed_request) ||
      !cspwire::UnmarshalExact(signed_request.Body, body)) {
    return base::Fail(kFragmentRefused);
  }
  return body.Candidates.size();
}

}  // namespace

base::Status WriteBlob(companion::CompanionJoin& join, base::Writer& writer, std::string_view kind,
                       base::ByteSpan blob, base::ByteSpan request_sha256,
                       const std::function<void(size_t, FragmentRecord&)>& edit) {
  // Rounds up: 12289 bytes give (12289 + 12287) / 12288 = 2 fragments, 12288 give 1, and an empty
  // blob gives 0, so nothing is written.
  const size_t count = (blob.size() + kFragmentPayload - 1) / kFragmentPayload;
  const auto digest = primitives::Sha256(blob);
  for (size_t i = 0; i < count; ++i) {
    FragmentRecord f;
    f.Domain = labels::kFragment;
    f.Version = 1;
    f.Kind = std::string(kind);
    f.RequestSHA256 = request_sha256;
    f.BlobSHA256 = base::ByteSpan(digest);
    f.TotalBytes = blob.size();
    f.Index = i;
    f.Count = count;
    const size_t start = i * kFragmentPayload;
    f.Payload = blob.subspan(start, std::min(kFragmentPayload, blob.size() - start));
    // Runs after the fields are filled and before encoding and sealing, and nothing is recomputed
    // afterwards, so an edited digest, index or payload goes out under a valid seal and has to be
    // caught by checks on the contents.
    if (edit) edit(i, f);
    TW_ASSIGN_OR_RETURN(base::Bytes plaintext, cspwire::MarshalExact(f));
    TW_ASSIGN_OR_RETURN(base::Bytes sealed, join.Seal(plaintext));
    TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x20, sealed));
  }
  return base::Ok();
}

base::Result<base::Bytes> ReadBlob(companion::CompanionJoin& join, base::Reader& reader,
                                   std::string_view kind, size_t maximum,
                                   base::Bytes& request_sha256, std::vector<FragmentRecord>* seen) {
  base::Bytes blob;
  std::optional<FragmentRecord> first;
  // The count is known only from the first fragment, so the loop enters once without it; i is also
  // the Index demanded next, which rules out gaps, repeats and reordering.
  for (uint64_t i = 0; !first || i < first->Count; ++i) {
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x20));
    TW_ASSIGN_OR_RETURN(base::SecureBytes plaintext, join.Open(frame.Payload));
    FragmentRecord f;
    if (!cspwire::UnmarshalExact(plaintext, f) || f.Domain != labels::kFragment || f.Version != 1 ||
        f.Kind != kind || f.RequestSHA256.size() != 32 || f.BlobSHA256.size() != 32 ||
        f.TotalBytes == 0 || f.TotalBytes > maximum || f.Count == 0 || f.Count > 4 ||
        f.Index != i || f.Payload.empty() || f.Payload.size() > kFragmentPayload) {
      return base::Fail(kFragmentRefused);
    }
    if (first && (f.Count != first->Count || f.TotalBytes != first->TotalBytes ||
                  !Equal(f.RequestSHA256, first->RequestSHA256) ||
                  !Equal(f.BlobSHA256, first->BlobSHA256))) {
      return base::Fail(kFragmentRefused);
    }
    if (request_sha256.empty()) request_sha256 = base::ToBytes(f.RequestSHA256);
    // Tested before the append, so blob never grows beyond maximum even when the payloads add up
    // to more than TotalBytes.
    if (!Equal(f.RequestSHA256, request_sha256) || blob.size() + f.Payload.size() > maximum) {
      return base::Fail(kFragmentRefused);
    }
    blob.insert(blob.end(), f.Payload.begin(), f.Payload.end());
    if (seen != nullptr) seen->push_back(f);
    // Comes last because it moves f away, after seen has taken its copy.
    if (!first) first = std::move(f);
  }
  if (blob.size() != first->TotalBytes || !Equal(primitives::Sha256(blob), first->BlobSHA256)) {
    return base::Fail(kFragmentRefused);
  }
  return blob;
}

base::Status ServeReconciliation(companion::CompanionJoin& join, const Responder& responder,
                                 base::Reader& reader, base::Writer& writer,
                                 const ServeOptions& options, Served* served) {
  Served local;
  Served& s = served != nullptr ? *served : local;
  s = Served{};
  if (!join.Confirmed() || join.Offer().Mode != "RECONCILE_PREPARED") {
    return base::Fail(kNotReconciliation);
  }
  base::Bytes request_sha256;
  TW_ASSIGN_OR_RETURN(
      s.request, ReadBlob(join, reader, "request", 8192, request_sha256, &s.request_fragments));
  // Every fragment names the request it belongs to: the digest of the request blob itself.
  if (!Equal(request_sha256, primitives::Sha256(s.request))) return base::Fail(kFragmentRefused);
  TW_ASSIGN_OR_RETURN(size_t count, NamedCandidates(s.request));
  for (size_t i = 0; i < count; ++i) {
    // Added before the read so that fragments received before a failure are kept; evidence is then
    // one entry shorter than evidence_fragments.
    s.evidence_fragments.emplace_back();
    TW_ASSIGN_OR_RETURN(
        base::Bytes evidence,
        ReadBlob(join, reader, "evidence", 28672, request_sha256, &s.evidence_fragments.back()));
    s.evidence.push_back(std::move(evidence));
  }
  // The verdicts are recorded but not consulted here; only an error from Check stops the reply.
  TW_ASSIGN_OR_RETURN(s.verdicts, responder.Check(s.request, s.evidence, options.now_ms));
  TW_ASSIGN_OR_RETURN(s.response,
                      responder.Respond(s.request, s.evidence, options.now_ms, options.answer));
  // Comes before WriteBlob takes the digest, so BlobSHA256 matches the edited bytes; a mismatch
  // needs edit_fragment.
  if (options.edit_response) options.edit_response(s.response);
  return WriteBlob(join, writer, "response", s.response, request_sha256, options.edit_fragment);
}

}  // namespace companionreconcile
