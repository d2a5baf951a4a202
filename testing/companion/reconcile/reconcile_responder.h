#ifndef TESTING_COMPANION_RECONCILE_RECONCILE_RESPONDER_H_
#define TESTING_COMPANION_RECONCILE_RECONCILE_RESPONDER_H_

// The Companion's side of a prepared reconciliation: it verifies the agent's signed request and
// one evidence message per candidate, decides each candidate against its own credential heads,
// and answers with a response signed over its body alone. Built from the protocol's tables, the
// wire codec, Ed25519 and the credential head record, never from the agent's reconciliation code.
//
//   companionreconcile::Responder companion(companion_secret, agent_public_key, expect);
//   companionreconcile::Answer answer;
//   answer.before = head_before;  answer.after = head_after;  answer.after_generation = 4;
//   answer.reverse_outcomes = true;  // a test changes one thing
//   auto response = companion.Respond(request, evidence, now_ms, answer);

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/result.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "testing/companion/reconcile/records.h"

namespace companionreconcile {

// What the Companion expects of every request on this Join.
struct Expectation {
  base::Bytes transcript_hash, agent_fingerprint, companion_fingerprint;
};

// The Companion's heads and how it answers.
struct Answer {
  // The credential head before and after the Companion acted, with their record generations;
  // generation 0 is a head that was never stored and carries no committed digest.
  cspcredentialhead::Head before, after;
  uint64_t before_generation = 0, after_generation = 1;
  // The response's issue time; 0 takes the request's.
  uint64_t issued_at_ms = 0;

  // Faults a test asks for.
  bool reverse_outcomes = false;
  // The state text of one outcome, by position.
  std::optional<std::pair<size_t, std::string>> state_text;
  // Added to the after head's record generation.
  int64_t move_after_generation = 0;
  // Signs with this 32-byte seed or 64-byte secret key instead of the Companion's.
  base::Bytes signing_key;
  // Changes the body last, before it is signed.
  std::function<void(ResponseRecord&)> edit;
};

// What the Companion decided, for a test to look at.
struct Verdicts {
  RequestRecord request;
  std::vector<CandidateRecord> candidates;
};

class Responder {
 public:
  Responder(base::ByteSpan companion_secret, base::ByteSpan agent_public_key, Expectation expect);

  const primitives::Ed25519PublicKey& PublicKey() const { return keys_.public_key; }

  // The request and its evidence as the Companion checks them at `now_ms`.
  base::Result<Verdicts> Check(base::ByteSpan request, std::span<const base::Bytes> evidence,
                               uint64_t now_ms) const;

  // Checks, decides and answers; the exact signed response.
  base::Result<base::Bytes> Respond(base::ByteSpan request, std::span<const base::Bytes> evidence,
                                    uint64_t now_ms, const Answer& answer) const;

 private:
  primitives::Ed25519KeyPair keys_;
  base::Bytes agent_public_key_;
  Expectation expect_;
};

// The response graph of a credential head's graph.
ActiveGraphRecord GraphRecordOf(const cspcredentialhead::Graph& graph);

// The head record's exact bytes through the credential head's own encoder.
base::Bytes HeadBytes(const cspcredentialhead::Head& head);

}  // namespace companionreconcile

#endif  // TESTING_COMPANION_RECONCILE_RECONCILE_RESPONDER_H_
