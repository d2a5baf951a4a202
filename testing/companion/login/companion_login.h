#ifndef TESTING_COMPANION_LOGIN_COMPANION_LOGIN_H_
#define TESTING_COMPANION_LOGIN_COMPANION_LOGIN_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "testing/companion/login/companion_channel.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/records.h"

namespace companionlogin {

inline const base::Error& ErrLoginOutOfOrder =
    base::Sentinel("test companion: login step out of order");
inline const base::Error& ErrLoginIntentRejected =
    base::Sentinel("test companion: login intent rejected");
inline const base::Error& ErrKE1Rejected = base::Sentinel("test companion: KE1 rejected");
inline const base::Error& ErrKE3Rejected = base::Sentinel("test companion: KE3 rejected");
inline const base::Error& ErrLoginBindRejected =
    base::Sentinel("test companion: agent login bind rejected");
inline const base::Error& ErrLoginConfirmationRejected =
    base::Sentinel("test companion: agent login confirmation rejected");

// Where a test may change a login message on its way out, after it was built by the rules (for
// the confirmations: the plaintext, before it is sealed).
enum class LoginOutgoing {
  kOfferBody,
  kKE2,
  kCompanionBind,
  kReconciliation,
  kReady,
  kCommitted,
};

// What the Companion reports in its reconciliation when the agent did not ask to recover an
// enrolment: by default status 0; a test sets status 2 with its retry data.
struct ReconciliationAnswer {
  uint64_t status = 0;
  base::Bytes status2_core;
  base::Bytes retry_capability_sha256;
  base::Bytes retry_release;
  base::Bytes retry_waiting_observation;
  bool direct_retry = false;
};

// What a status-2 core binds: the primary login as this Companion saw it.
struct PrimaryLogin {
  std::array<uint8_t, 32> IntentID{};
  std::array<uint8_t, 32> OfferID{};
  std::array<uint8_t, 64> TranscriptHash{};
  // SHA-256 of the agent finished plaintext.
  std::array<uint8_t, 32> FinishedSHA256{};
};

// What an application adoption target binds: the channel this login fixed.
struct CommittedLogin {
  std::array<uint8_t, 32> ChannelID{};
  base::Bytes AttachmentID, ChannelSlotID;
  uint64_t ChannelGeneration = 0;
};

struct LoginOptions {
  // The Companion's wall time: the offer's acceptance time, against which the intent's validity
  // is judged.
  uint64_t now_ms = 0;
  ReconciliationAnswer reconciliation;
  // When not empty the committed message adopts this application; its digest is plain SHA-256.
  base::Bytes adoption_target;
  std::function<void(Offer&)> edit_offer;
  std::function<void(Reconciliation&)> edit_reconciliation;
  std::function<void(Committed&)> edit_committed;
  std::function<void(LoginOutgoing, base::Bytes&)> tamper;
  // The enrolment that the intent asks to recover is no longer available: the intent is accepted
  // and `reconciliation` answers it, after `status2` filled in what belongs to this very login.
  bool recovery_unavailable = false;
  std::function<void(const PrimaryLogin&, ReconciliationAnswer&)> status2;
  // When set, the committed message adopts the target it builds for this login.
  std::function<base::Bytes(const CommittedLogin&)> adopt;
};

// The login key schedule as the Companion derives it.
struct CompanionKeys {
  std::array<uint8_t, 32> ChannelID{};
  base::SecretArray<32> InitiatorToResponder;
  base::SecretArray<32> ResponderToInitiator;
  base::SecretArray<64> AgentConfirmation;
  base::SecretArray<64> CompanionConfirmation;
};

// One login on the Companion's side, step by step in the order the agent sends. Each Accept step
// checks the agent's message and returns the Companion's answer. After the committed message the
// channel stays open for the application's messages. Any failure ends the run.
class CompanionLogin {
 public:
  CompanionLogin(LoginCompanion& companion, LoginOptions options);
  CompanionLogin(const CompanionLogin&) = delete;
  CompanionLogin& operator=(const CompanionLogin&) = delete;

  // Frame 0x31 in, 0x32 out.
  base::Result<base::Bytes> AcceptIntent(base::ByteSpan intent_envelope);
  // Frame 0x33 in, 0x34 out.
  base::Result<base::Bytes> AcceptKE1(base::ByteSpan ke1);
  // Frame 0x35 in; derives the transcript, the keys and the channel.
  base::Status AcceptKE3(base::ByteSpan ke3);
  // Secure payloads in and out.
  base::Result<base::Bytes> AcceptAgentBind(base::ByteSpan payload);
  // Answers with the reconciliation and then Companion ready.
  base::Result<std::vector<base::Bytes>> AcceptAgentFinished(base::ByteSpan payload);
  // Answers with the committed message.
  base::Result<base::Bytes> AcceptAgentAck(base::ByteSpan payload);

  bool Done() const { return step_ == Step::kCommitted; }
  CompanionChannel* Channel() { return channel_.get(); }

  // What the Companion derived, for comparison with the agent.
  const Offer& SentOffer() const { return offer_; }
  // The channel this login fixes, as its adoption target binds it.
  CommittedLogin Fixed() const;
  base::ByteSpan SessionKey() const { return session_key_; }
  const std::array<uint8_t, 64>& TranscriptHash() const { return t_; }
  const CompanionKeys& Keys() const { return keys_; }
  // The plaintexts of the reconciliation, ready and committed messages as they were sealed.
  const base::Bytes& SentReconciliation() const { return reconciliation_; }
  const base::Bytes& SentReady() const { return ready_; }
  const base::Bytes& SentCommitted() const { return committed_; }

 private:
  enum class Step {
    kIntent,
    kKE1,
    kKE3,
    kAgentBind,
    kAgentFinished,
    kAgentAck,
    kCommitted,
    kFailed
  };

  base::Error Fail(const base::Error& error);
  base::Status Expect(Step step) const;
  void Tamper(LoginOutgoing where, base::Bytes& message) const;
  bool IntentIsAcceptable(const Intent& in) const;
  base::SecretArray<64> Mac(base::ByteSpan key, const char* label,
                            std::initializer_list<base::ByteSpan> parts) const;
  base::Result<Proof> OpenProof(base::ByteSpan payload, const char* kind, base::Bytes& plaintext);
  base::Result<base::Bytes> SealAs(LoginOutgoing where, base::Bytes plaintext, base::Bytes& sent);
  base::Result<base::Bytes> Wrap(const base::Bytes& body, base::ByteSpan mac) const;

  LoginCompanion& companion_;
  const LoginOptions options_;
  Step step_ = Step::kIntent;

  EnrolledCredential* credential_ = nullptr;
  // The enrolment the intent recovers, when it names one.
  EnrolledCredential* recovered_ = nullptr;
  base::Bytes intent_body_, intent_signature_, offer_body_, offer_signature_;
  base::Bytes ke1_, ke2_;
  Offer offer_;
  std::optional<opaque::Server> server_;
  base::SecretArray<64> session_key_;
  std::array<uint8_t, 64> t_{};
  CompanionKeys keys_;
  std::unique_ptr<CompanionChannel> channel_;
  base::Bytes agent_bind_, companion_bind_, agent_finished_, reconciliation_, ready_, agent_ack_,
      committed_;
};

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_COMPANION_LOGIN_H_
