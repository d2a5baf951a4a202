#ifndef TESTING_COMPANION_RECONCILE_SERVE_RECONCILIATION_H_
#define TESTING_COMPANION_RECONCILE_SERVE_RECONCILIATION_H_

// The Companion's side of a prepared reconciliation on the transport of a reconciliation Join:
// the agent's request and evidence blobs read from their fragments, the responder's answer
// written back in fragments of its own, each sealed by the Join's Noise transport in one frame of
// kind 0x20. A test changes one fragment on its way out to show that the agent notices.
//
//   companionreconcile::ServeOptions options;
//   options.answer.after.Active = graph;  // the head view the test chooses
//   auto served = companionreconcile::ServeReconciliation(join, responder, reader, writer,
//   options);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "testing/companion/companion_join.h"
#include "testing/companion/reconcile/reconcile_responder.h"
#include "testing/companion/reconcile/records.h"

namespace companionreconcile {

inline constexpr size_t kFragmentPayload = 12288;

// Writes `blob` as ⌈size / 12288⌉ fragments; `edit` changes fragment i before it is encoded.
base::Status WriteBlob(companion::CompanionJoin& join, base::Writer& writer, std::string_view kind,
                       base::ByteSpan blob, base::ByteSpan request_sha256,
                       const std::function<void(size_t, FragmentRecord&)>& edit = nullptr);

// Reads one blob of `kind` of at most `maximum` bytes. An empty `request_sha256` takes the first
// fragment's. The fragments as they arrived go to `seen` when it is given.
base::Result<base::Bytes> ReadBlob(companion::CompanionJoin& join, base::Reader& reader,
                                   std::string_view kind, size_t maximum,
                                   base::Bytes& request_sha256,
                                   std::vector<FragmentRecord>* seen = nullptr);

struct ServeOptions {
  // The Companion's wall time, against which the request's window is judged.
  uint64_t now_ms = 0;
  Answer answer;
  // Changes the signed response before it is cut into fragments.
  std::function<void(base::Bytes&)> edit_response;
  // Changes one outgoing response fragment before it is encoded.
  std::function<void(size_t, FragmentRecord&)> edit_fragment;
};

struct Served {
  Verdicts verdicts;
  base::Bytes request;
  std::vector<base::Bytes> evidence;
  std::vector<FragmentRecord> request_fragments;
  std::vector<std::vector<FragmentRecord>> evidence_fragments;
  base::Bytes response;
};

// Serves one reconciliation after `join` confirmed in mode "RECONCILE_PREPARED": request in,
// one evidence blob per named candidate in, response out. What it read and sent goes to `served`
// as far as it got.
base::Status ServeReconciliation(companion::CompanionJoin& join, const Responder& responder,
                                 base::Reader& reader, base::Writer& writer,
                                 const ServeOptions& options, Served* served);

}  // namespace companionreconcile

#endif  // TESTING_COMPANION_RECONCILE_SERVE_RECONCILIATION_H_
