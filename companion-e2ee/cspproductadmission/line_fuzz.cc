// Feeds arbitrary bytes to the readers of what a peer sends: claim texts, claim envelopes and the
// Relay's plain and bound acknowledgement lines. Nothing may crash; a parsed bound line must
// rebuild to the same bytes.

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace {

const cspproductadmission::Admission& LinkAdmission() {
  static const cspproductadmission::Admission admission = [] {
    using namespace cspproductrelease::testing;
    const ReleaseKey key = ReleaseKey::FromByte(0x11);
    auto local = cspproductrelease::Verify(
        SignBody(NewBody("tw-link", 5, base::Bytes(32, 7), key, {{"tw-relay", 1}}), key),
        key.public_key);
    if (!local) std::abort();
    return cspproductadmission::Admission{*local, {key.public_key}};
  }();
  return admission;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  const auto& admission = LinkAdmission();
  const base::Bytes context(32, 1), registry_key(32, 2);
  (void)admission.VerifyRemote(base::AsText(input), "tw-companion");
  (void)admission.VerifyRemoteEnvelope(input, "tw-relay");
  (void)admission.VerifyRelayAcknowledgement(input);
  (void)admission.VerifyBoundRelayAcknowledgement(input, "tw-relay", registry_key, context);
  if (auto bound = cspproductadmission::parseBoundRelayAcknowledgement(input)) {
    const std::string rebuilt =
        "OK " + bound->envelope_text + " " + base::Base64UrlEncode(bound->signature) + "\n";
    if (rebuilt != base::AsText(input)) std::abort();
  }
  if (auto text = cspproductadmission::AcknowledgementEnvelope(input)) {
    if ("OK " + *text + "\n" != base::AsText(input)) std::abort();
    (void)cspproductadmission::relayAcknowledgementBinding(*text, context);
  }
  return 0;
}
