/*
 * Drives the agent's side of a join as one straight sequence: write the intent, read and
 * authenticate the offer, accept it under the caller's authority, exchange the Noise and sealed
 * frames, then have the security code reviewed. The client holds the protocol state, so its calls
 * must keep this order. Both public entry points share RunJoin and differ in their error texts and
 * in the context they take at the end. Any failure returns at once, and no step is tried again.
 */
#include "companion-e2ee/cspjoinruntime/join_runtime.h"

#include <optional>

#include "companion-e2ee/cspenrollflow/step_once.h"
#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspjoinruntime {

// Lets RunJoin reach the private effect without a public accessor on the binding, so other callers
// can check a binding but not run its authority.
struct BindingAccess {
  static const AuthorityEffect& Effect(const AuthenticatedBinding& b) {
    return b.authorize_noise_effect_;
  }
};

namespace {

// The fixed texts of one kind of run; the state machine's own texts are never passed on, the
// callbacks' are.
struct RunTexts {
  // The tables below fill these fields by position. All are plain strings, so a changed order
  // would still compile and report the wrong step.
  const char* configuration;
  const char* intent;
  const char* authentication;
  const char* offer;
  const char* noise;
  const char* pop;
  const char* confirmation;
  const char* review;
};

constexpr RunTexts kJoinTexts{
    "Agent join runtime configuration rejected",  "Agent join intent transport failed",
    "Agent join Companion authentication failed", "Agent join offer transport failed",
    "Agent join Noise transport failed",          "Agent join PoP transport failed",
    "Agent join confirmation transport failed",   "Agent security-code review rejected",
};

constexpr RunTexts kReconciliationTexts{
    "Agent reconciliation Join configuration rejected",
    "Agent reconciliation Join intent transport failed",
    "Agent reconciliation Join Companion authentication failed",
    "Agent reconciliation Join offer transport failed",
    "Agent reconciliation Join Noise transport failed",
    "Agent reconciliation Join PoP transport failed",
    "Agent reconciliation Join confirmation transport failed",
    "Agent reconciliation security-code review rejected",
};

constexpr std::chrono::nanoseconds kDefaultLifetime = std::chrono::seconds(300);

base::Result<cspjoinflow::EnrollmentContext> RunJoin(Connection* connection,
                                                     const AgentJoinConfig& config,
                                                     const RunTexts& texts, bool reconciliation) {
  // Checked before the deadline is set or a frame is written, so a rejected configuration leaves
  // the connection untouched. Now, Lifetime and Timeout aren't checked here; the first two have
  // defaults.
  if (connection == nullptr || config.Client == nullptr || !config.Compare ||
      !config.AuthenticateOffer || base::AllZero(config.RequestedGrantDigest)) {
    return base::Fail(texts.configuration);
  }
  cspjoinflow::Client& client = *config.Client;
  const std::function<continuous::WallTime()> clock =
      config.Now ? config.Now : [] { return continuous::SystemWallClock().Now(); };
  const std::chrono::nanoseconds lifetime =
      config.Lifetime == std::chrono::nanoseconds(0) ? kDefaultLifetime : config.Lifetime;

  DeadlineScope deadline;
  TW_RETURN_IF_ERROR(deadline.Set(*connection, config.Timeout));

  auto intent = client.BuildIntent(clock(), lifetime, config.RequestedGrantDigest);
  if (!intent || !cspwire::WriteFrame(connection, 0x01, *intent)) return base::Fail(texts.intent);

  // Read errors go back to the caller unchanged, here and at each later read; the fixed texts
  // cover the client's refusals and failed writes.
  TW_ASSIGN_OR_RETURN(cspwire::Frame offer, cspwire::ReadExpectedFrame(connection, 0x02));
  // The caller's own refusal reaches the person as the caller words it (a Registry time that
  // blocks the connection, an attempt that ran out); only a binding unfit to trust is ours.
  TW_ASSIGN_OR_RETURN(AuthenticatedBinding authenticated,
                      config.AuthenticateOffer(*intent, offer.Payload, clock()));
  if (!authenticated.valid()) return base::Fail(texts.authentication);

  // Filled only from inside apply, so it stays empty unless the authority really ran the
  // acceptance.
  std::optional<cspjoinflow::OfferAnswer> answer;
  const AuthorityApply apply = [&](continuous::WallTime t) -> base::Status {
    // A fresh copy, so that nothing the authority still holds is shared with the client.
    const cspidentity::Binding companion = authenticated.Binding();
    TW_ASSIGN_OR_RETURN(answer, client.ReceiveOffer(offer.Payload, t, companion));
    return base::Ok();
  };
  // The order matters: message 1 goes out only after the effect has returned success, so the
  // Companion never gets an answer to an offer whose acceptance the authority didn't commit.
  // Whatever the effect reported is replaced by the offer text.
  if (!internal::runAuthorityEffect(BindingAccess::Effect(authenticated), apply) || !answer ||
      !cspwire::WriteFrame(connection, 0x10, answer->Message1)) {
    return base::Fail(texts.offer);
  }

  TW_ASSIGN_OR_RETURN(cspwire::Frame message2, cspwire::ReadExpectedFrame(connection, 0x11));
  auto agent_bind = client.ReceiveNoiseMessage2(message2.Payload);
  if (!agent_bind || !cspwire::WriteFrame(connection, 0x20, *agent_bind)) {
    return base::Fail(texts.noise);
  }

  TW_ASSIGN_OR_RETURN(cspwire::Frame companion_bind, cspwire::ReadExpectedFrame(connection, 0x20));
  auto finished = client.ReceiveCompanionBind(companion_bind.Payload);
  if (!finished || !cspwire::WriteFrame(connection, 0x20, *finished)) {
    return base::Fail(texts.pop);
  }

  TW_ASSIGN_OR_RETURN(cspwire::Frame ready, cspwire::ReadExpectedFrame(connection, 0x20));
  auto ack = client.ReceiveCompanionReady(ready.Payload);
  if (!ack || !cspwire::WriteFrame(connection, 0x20, ack->SealedAck)) {
    return base::Fail(texts.confirmation);
  }

  // The acknowledgement is on the wire: only now does the user see the code. A comparison that
  // fails says why itself (the person declined, or answered after the attempt ran out).
  TW_ASSIGN_OR_RETURN(CodeReview review, config.Compare(answer->Offer, ack->SAS));
  // The context is taken only after the client has accepted the review, so a refused review yields
  // no context even though every frame has been exchanged.
  if (!internal::finishAgentSASReview(client, review.TypedCode, review.Mechanism)) {
    return base::Fail(texts.review);
  }
  return reconciliation ? client.TakeReconciliationContext() : client.TakeEnrollmentContext();
}

}  // namespace

bool AuthenticatedBinding::valid() const {
  // A default-constructed binding has no effect and fails here, which is how RunJoin catches an
  // authenticator that returned one.
  return binding_.Validate().has_value() && static_cast<bool>(authorize_noise_effect_);
}

base::Result<AuthenticatedBinding> NewAuthenticatedBinding(const cspidentity::Binding& binding,
                                                           AuthorityEffect effect) {
  if (!binding.Validate() || !effect) {
    return base::Fail("authenticated public identity binding rejected");
  }
  AuthenticatedBinding out;
  out.binding_ = binding;
  out.authorize_noise_effect_ = std::move(effect);
  return out;
}

base::Result<cspjoinflow::EnrollmentContext> RunAgentJoin(Connection* connection,
                                                          const AgentJoinConfig& config) {
  return RunJoin(connection, config, kJoinTexts, false);
}

base::Result<cspjoinflow::EnrollmentContext> RunAgentReconciliationJoin(
    Connection* connection, const AgentJoinConfig& config) {
  return RunJoin(connection, config, kReconciliationTexts, true);
}

namespace internal {

base::Status runAuthorityEffect(const AuthorityEffect& effect, const AuthorityApply& apply) {
  if (!effect || !apply) return base::Fail("join authority effect unavailable");
  // An effect that never calls apply fails even if it returns success itself. RunJoin puts its own
  // offer text in place of these two.
  return cspenrollflow::runStepOnce(
      effect, apply, /*refuse_unset_time=*/false,
      {"join authority effect repeated", "join authority effect not committed exactly once"});
}

base::Status finishAgentSASReview(cspjoinflow::Client& client, const std::string& typed_code,
                                  const std::string& mechanism) {
  // Only the exact display-only name takes this branch. An empty code with any other mechanism
  // goes on to ConfirmIndependentSAS, and the client decides on it.
  if (mechanism == kDisplayedWithoutHumanComparison) {
    // A typed code would claim a comparison that this mechanism says did not happen, so the pair
    // is refused before the client sees it.
    if (!typed_code.empty()) {
      return base::Fail("display-only SAS review cannot attest a comparison");
    }
    return client.AcknowledgeDisplayedSAS();
  }
  return client.ConfirmIndependentSAS(typed_code, mechanism);
}

}  // namespace internal

}  // namespace cspjoinruntime
