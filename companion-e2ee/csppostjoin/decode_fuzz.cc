// Everything a Companion, a relay or the Registry hands the agent after a Join: the context
// records, route capabilities and RouteSets, status-2 cores, waiting observations and releases.
// The first byte picks the decoder; the rest is its input. Decoding must never crash, and what a
// decoder accepts must be the one exact encoding of what it returned.

#include <cstdlib>

#include "base/bytes.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/route_capability.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/deployment.h"

namespace {

using namespace csppostjoin;

template <typename Decoded, typename Encode>
void MustRoundTrip(base::ByteSpan in, const Decoded& decoded, Encode encode) {
  if (!decoded) return;
  auto encoded = encode(*decoded);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), in.begin(), in.end())) {
    std::abort();
  }
}

auto Exact = [](const auto& record) { return cspwire::MarshalExact(record); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteSpan in(data + 1, size - 1);
  // The seeds' RouteSets and capabilities are signed by the test deployment's Companion.
  static const trust::TestKey companion = trust::KeyFor(1, trust::kCompanionKey);
  static const base::Bytes channel(32, 0x5A);
  switch (data[0] % 12) {
    case 0:
      MustRoundTrip(in, DecodeEnrollmentContext(in), EncodeEnrollmentContext);
      break;
    case 1:
      MustRoundTrip(in, DecodePreparedBindingContext(in), EncodePreparedBindingContext);
      break;
    case 2:
      MustRoundTrip(in, DecodeArtifactServiceAuthority(in), EncodeArtifactServiceAuthority);
      break;
    case 3:
      MustRoundTrip(in, DecodeApplicationAdoptionTarget(in, channel),
                    [](const auto& r) { return EncodeApplicationAdoptionTarget(r, channel); });
      break;
    case 4:
      MustRoundTrip(in, decodeCapabilityBody(in), Exact);
      break;
    case 5:
      MustRoundTrip(in, decodeCapabilityEnvelope(in), Exact);
      break;
    case 6:
      if (auto set = verifyRouteSet(in, companion.public_key)) {
        if (!std::equal((*set)->encoded.begin(), (*set)->encoded.end(), in.begin(), in.end())) {
          std::abort();
        }
      }
      break;
    case 7:
      MustRoundTrip(in, DecodeStatus2ReconciliationCore(in), Exact);
      break;
    case 8:
      MustRoundTrip(in, DecodeWaitingObservation(in), EncodeWaitingObservation);
      break;
    case 9:
      MustRoundTrip(in, decodeStatus2RouteReleaseBody(in), encodeStatus2RouteReleaseBody);
      break;
    case 10:
      MustRoundTrip(in, decodeStatus2ReleaseEnvelope(in), Exact);
      break;
    case 11:
      if (auto capability = VerifyRegistryCapability(in, companion.public_key)) {
        if (!capability->Projection()) std::abort();
      }
      break;
  }
  return 0;
}
