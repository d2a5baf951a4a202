#ifndef TESTING_COMPANION_COMPANION_JOIN_H_
#define TESTING_COMPANION_COMPANION_JOIN_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/noise/handshake_state.h"
#include "testing/companion/join_options.h"
#include "testing/companion/records.h"

namespace companion {

inline const base::Error& ErrOutOfOrder = base::Sentinel("test companion: join step out of order");
inline const base::Error& ErrIntentRejected =
    base::Sentinel("test companion: join intent rejected");
inline const base::Error& ErrMessage1Rejected =
    base::Sentinel("test companion: Noise message 1 rejected");
inline const base::Error& ErrAgentBindRejected =
    base::Sentinel("test companion: agent bind rejected");
inline const base::Error& ErrAgentConfirmationRejected =
    base::Sentinel("test companion: agent confirmation rejected");
inline const base::Error& ErrTransportClosed = base::Sentinel("test companion: transport closed");

// One join attempt on the Companion's side, step by step, in the order the agent sends. Each
// Accept step checks the agent's message and returns the Companion's answer (the payload of the
// next frame). Any failure ends the join. After the last step the transport stays open for the
// messages that follow a join.
class CompanionJoin {
 public:
  CompanionJoin(CompanionIdentity identity, const primitives::Ed25519KeyPair& keys,
                JoinOptions options, base::RandomSource& random);
  CompanionJoin(const CompanionJoin&) = delete;
  CompanionJoin& operator=(const CompanionJoin&) = delete;

  // Frame 0x01 in, frame 0x02 out.
  base::Result<base::Bytes> AcceptIntent(base::ByteSpan intent_envelope);
  // Frame 0x10 in, frame 0x11 out; derives the transcript, the keys and the SAS.
  base::Result<base::Bytes> AcceptMessage1(base::ByteSpan message1);
  // Each 0x20 in; the first two answer with a 0x20 of their own.
  base::Result<base::Bytes> AcceptAgentBind(base::ByteSpan ciphertext);
  base::Result<base::Bytes> AcceptAgentFinished(base::ByteSpan ciphertext);
  base::Status AcceptAgentReadyAck(base::ByteSpan ciphertext);

  // After the join: later messages over the same transport, under context T0.
  base::Result<base::Bytes> Seal(base::ByteSpan plaintext);
  base::Result<base::SecureBytes> Open(base::ByteSpan ciphertext);

  bool Confirmed() const { return step_ == Step::kConfirmed; }

  // What the Companion derived, for comparison with the agent.
  const IntentBody& Intent() const { return intent_; }
  const OfferBody& Offer() const { return offer_; }
  const base::Bytes& T0() const { return t0_; }
  const base::Bytes& CompositeTranscript() const { return composite_; }
  const std::array<uint8_t, 32>& TranscriptHash() const { return t_; }
  const std::array<uint8_t, 32>& ChannelBinding() const { return channel_binding_; }
  base::ByteSpan JoinExporter() const { return exporter_; }
  base::ByteSpan AgentConfirmationKey() const { return agent_key_; }
  base::ByteSpan CompanionConfirmationKey() const { return companion_key_; }
  const std::string& SAS() const { return sas_; }

 private:
  enum class Step {
    kIntent,
    kMessage1,
    kAgentBind,
    kAgentFinished,
    kAgentReadyAck,
    kConfirmed,
    kFailed
  };

  base::Error Fail(const base::Error& error);
  base::Status Expect(Step step) const;
  void Tamper(Outgoing where, base::Bytes& message) const;
  base::SecretArray<32> Mac(const std::string& label, std::initializer_list<base::ByteSpan> parts,
                            base::ByteSpan key) const;
  base::Result<ProofMessage> OpenProof(base::ByteSpan ciphertext, const char* kind,
                                       size_t proof_size, base::Bytes& plaintext);
  base::Result<base::Bytes> SealProof(const char* kind, base::ByteSpan proof, Outgoing where,
                                      base::Bytes& plaintext);

  const CompanionIdentity identity_;
  const primitives::Ed25519KeyPair keys_;
  const JoinOptions options_;
  base::RandomSource& random_;
  Step step_ = Step::kIntent;

  IntentBody intent_;
  OfferBody offer_;
  base::Bytes t0_;
  base::Bytes composite_;
  std::array<uint8_t, 32> t_{};
  std::array<uint8_t, 32> channel_binding_{};
  base::SecretArray<32> exporter_;
  base::SecretArray<32> agent_key_;
  base::SecretArray<32> companion_key_;
  std::string sas_;
  std::optional<noise::CipherPair> transport_;
  // The exact plaintexts of the four messages the confirmation MACs cover.
  base::Bytes agent_bind_, companion_bind_, agent_finished_, companion_ready_;
};

}  // namespace companion

#endif  // TESTING_COMPANION_COMPANION_JOIN_H_
