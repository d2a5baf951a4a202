// The agent's checks of what comes back over a reconciliation: its own request as the Companion
// echoes it, the Companion's response, and the historical route evidence of a stored enrolment.
// The first byte picks the check. Modes 1 and 3 sign the rest as a body first, so that the
// checks behind the signature are reached; mode 4 splits the rest into the two context records
// (each behind a two-byte length) and the RouteSet. Checking must never crash, and what a check
// accepts must be the exact encoding of what it returned.

#include <cstdlib>
#include <optional>

#include "base/bytes.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/historical_evidence.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspreconcile/response.h"
#include "companion-e2ee/cspreconcile/signed_body.h"
#include "companion-e2ee/cspreconcile/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/deployment.h"

namespace {

using namespace cspreconcile;

struct State {
  testing::Parties parties = testing::MakeParties();
  RequestBody request;
  Digest request_sha256{};
  // The bindings of the post-Join test enrolment whose evidence the seeds carry.
  cspidentity::Binding agent, companion = trust::MakeDeployment().companion;

  State() {
    auto agent_keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0xA6));
    if (!agent_keys) std::abort();
    auto binding = cspidentity::NewBinding(companion.Realm, cspidentity::kKindAgent,
                                           cspidentity::PublicID(271828182), "Agent Seven",
                                           agent_keys->public_key, 1, trust::WallMS(1690000000000));
    if (!binding) std::abort();
    agent = *binding;

    std::vector<Candidate> candidates = {testing::MakeCandidate(1, 1), testing::MakeCandidate(2, 2),
                                         testing::MakeCandidate(3, 1)};
    if (!SortCandidatesCanonical(candidates)) std::abort();
    auto made = NewRequest(candidates, testing::Now(), std::chrono::seconds(60),
                           parties.agent.secret_key, parties.transcript, parties.challenge,
                           parties.agent_fingerprint, parties.companion_fingerprint);
    if (!made) std::abort();
    auto verified = Verify(made->SignedRequest);
    if (!verified) std::abort();
    request = verified->Body;
    request_sha256 = verified->RequestSHA256;
  }

  base::Result<VerifiedRequest> Verify(base::ByteSpan bytes) const {
    return VerifyRequest(bytes, testing::Now(), parties.agent.public_key, parties.transcript,
                         parties.agent_fingerprint, parties.companion_fingerprint);
  }
};

template <typename T>
void MustBeExact(const T& record, base::ByteSpan accepted) {
  auto encoded = cspwire::MarshalExact(record);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), accepted.begin(), accepted.end())) {
    std::abort();
  }
}

base::Bytes Signed(base::ByteSpan body, base::ByteSpan key) {
  auto signed_body = signBody(body, key, 1 << 20, ErrRequest);
  return signed_body ? *signed_body : base::Bytes();
}

void Request(const State& s, base::ByteSpan bytes) {
  auto verified = s.Verify(bytes);
  if (!verified) return;
  SignedBody outer;
  if (!cspwire::UnmarshalExact(bytes, outer)) std::abort();
  MustBeExact(verified->Body, outer.Body);
}

void Response(const State& s, base::ByteSpan bytes) {
  auto body = VerifyResponse(bytes, testing::Now(), s.parties.companion.public_key, s.request,
                             s.request_sha256);
  if (!body) return;
  SignedBody outer;
  if (!cspwire::UnmarshalExact(bytes, outer)) std::abort();
  MustBeExact(*body, outer.Body);
  for (const Outcome& outcome : body->Outcomes) {
    if (outcome.State == kStateActiveCommitted && !CredentialGraph(*outcome.Active)) std::abort();
  }
}

void Historical(const State& s, base::ByteSpan in) {
  auto take = [&]() -> std::optional<base::ByteSpan> {
    if (in.size() < 2) return std::nullopt;
    const size_t n = (size_t{in[0]} << 8) | in[1];
    if (in.size() < 2 + n) return std::nullopt;
    base::ByteSpan part = in.subspan(2, n);
    in = in.subspan(2 + n);
    return part;
  };
  auto enrollment = take();
  auto binding = take();
  if (!enrollment || !binding) return;
  auto evidence =
      csppostjoin::VerifyHistoricalRouteEvidence(*enrollment, *binding, in, s.agent, s.companion);
  if (!evidence) return;
  MustBeExact(evidence->EnrollmentContext, *enrollment);
  MustBeExact(evidence->PreparedBindingContext, *binding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const State* state = new State();
  const base::ByteSpan in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      Request(*state, in);
      break;
    case 1:
      if (!in.empty()) Request(*state, Signed(in, state->parties.agent.secret_key));
      break;
    case 2:
      Response(*state, in);
      break;
    case 3:
      if (!in.empty()) Response(*state, Signed(in, state->parties.companion.secret_key));
      break;
    case 4:
      Historical(*state, in);
      break;
  }
  return 0;
}
