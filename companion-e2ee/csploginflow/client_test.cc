// The login state machine against the test Companion, message by message: the states and texts
// of every step, the checks of the offer and of the reconciliation (the recovery and status
// table, the receipt, the status-2 cores and bindings), the normal retries, the adoption target
// and the local commit.

#include "companion-e2ee/csploginflow/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/csploginflow/test_fixture.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login_answers.h"

namespace csploginflow {
namespace {

using testing::AtMS;
using testing::kNowMS;
using testing::World;

// Results are flattened to a string so a table row can hold the exact expected error text, and a
// mismatch prints the real message instead of a bare false.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
// Reads just the error side and leaves the value in place, so the caller can still move the
// client, the retry or the sealed bytes out of the Result afterwards.
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The intent as the Companion decodes it.
companionlogin::Intent IntentOf(base::ByteSpan envelope_bytes) {
  // The body is an encoded message of its own inside the envelope, so decoding takes two passes.
  // EXPECT lets the function still return after a failed pass; the intent then holds whatever was
  // decoded.
  cspwire::Envelope envelope;
  companionlogin::Intent intent;
  EXPECT_TRUE(cspwire::UnmarshalExact(envelope_bytes, envelope));
  EXPECT_TRUE(cspwire::UnmarshalExact(envelope.Body, intent));
  return intent;
}

// An absent reference or hint must reach the wire as an empty field. A field holding 32 zero bytes
// would not pass here, although the configuration does spell "none" as all zeros.
bool CarriesNoRecoveryAndNoHints(const companionlogin::Intent& in) {
  return in.AttachmentHint.empty() && in.ChannelSlotHint.empty() &&
         in.RecoveryEnrollmentID.empty() && in.RecoveryCommitNonce.empty() &&
         in.RecoveryReceiptHash.empty();
}

// One login, the agent's client and the test Companion's run driven one step at a time.
class Login {
 public:
  // Takes the options by value and overwrites their clock, so the Companion's run starts from the
  // same kNowMS that Intent() later gives to BuildIntent. A caller's own now_ms has no effect.
  Login(World& world, const ClientConfig& config, companionlogin::LoginOptions options = {}) {
    options.now_ms = kNowMS;
    run_ = world.companion().BeginLogin(std::move(options));
    auto client = NewClient(config);
    // gtest's ASSERT macros cannot be used in a constructor, so this records the failure and goes
    // on. Pass configurations that NewClient is expected to accept; ConfigurationRules calls
    // NewClient directly for the others.
    EXPECT_EQ(Text(client), "ok");
    client_ = std::move(*client);
  }
  // A login of a client that another one produced.
  Login(World& world, std::unique_ptr<Client> client, companionlogin::LoginOptions options = {})
      : client_(std::move(client)) {
    // Used for the client a normal retry yields. The Companion begins a separate run here, so
    // nothing from the run that answered status 2 carries over.
    options.now_ms = kNowMS;
    run_ = world.companion().BeginLogin(std::move(options));
  }

  Client& client() { return *client_; }
  std::unique_ptr<Client>& owned() { return client_; }
  companionlogin::CompanionLogin& companion() { return *run_; }
  const base::Bytes& intent() const { return intent_; }
  const base::Bytes& offer() const { return offer_; }
  // Hands out the pointer itself so a test can check that it is null when no channel was released,
  // as well as use the channel.
  std::unique_ptr<csplogin::SecureChannel>& channel() { return channel_; }

  // Each step method passes one client output to the Companion and keeps the answer in a member
  // for the next step. Whichever side refuses first ends the step, and its text is what the test
  // sees. The intent is kept too, so that a test can decode what was sent.
  base::Status Intent() {
    TW_ASSIGN_OR_RETURN(intent_, client_->BuildIntent(AtMS(kNowMS)));
    TW_ASSIGN_OR_RETURN(offer_, run_->AcceptIntent(intent_));
    return base::Ok();
  }
  base::Status Offer() {
    // If the client refuses the offer, the Companion never gets a KE1, so in OfferChecks the text
    // comes from the client.
    TW_ASSIGN_OR_RETURN(base::Bytes ke1, client_->AcceptOffer(offer_));
    TW_ASSIGN_OR_RETURN(ke2_, run_->AcceptKE1(ke1));
    return base::Ok();
  }
  base::Status KE2() {
    TW_ASSIGN_OR_RETURN(ClientOpaqueOutput out, client_->ConsumeKE2(ke2_));
    // KE3 has to be delivered before the agent bind. It completes the OPAQUE exchange on the
    // Companion's side, and the bind is sealed in the login channel that results from that
    // exchange.
    TW_RETURN_IF_ERROR(run_->AcceptKE3(out.KE3));
    TW_ASSIGN_OR_RETURN(companion_bind_, run_->AcceptAgentBind(out.AgentBind));
    return base::Ok();
  }
  base::Status Bind() {
    TW_ASSIGN_OR_RETURN(base::Bytes finished, client_->ReceiveCompanionBind(companion_bind_));
    // One agent finished brings back two messages: index 0 is the reconciliation and index 1 the
    // ready. Both are stored, so a test can stop between them and look at the client after the
    // reconciliation alone.
    TW_ASSIGN_OR_RETURN(auto answers, run_->AcceptAgentFinished(finished));
    reconciliation_ = answers[0];
    ready_ = answers[1];
    return base::Ok();
  }
  // Passes the client's Status through untouched, which keeps the identity of
  // ErrLoginRecoveryUnavailable for the SameAs check in the status table.
  base::Status Reconcile() { return client_->ReceiveReconciliation(reconciliation_); }
  base::Status Ready() {
    TW_ASSIGN_OR_RETURN(base::Bytes ack, client_->ReceiveReady(ready_));
    TW_ASSIGN_OR_RETURN(committed_, run_->AcceptAgentAck(ack));
    return base::Ok();
  }
  base::Status Commit() {
    // The channel member is assigned on success alone, so after a refused commit channel() is
    // still null.
    TW_ASSIGN_OR_RETURN(channel_, client_->ReceiveCommitted(committed_));
    return base::Ok();
  }

  // Every step up to and including the one that enters `state`.
  void DriveTo(ClientState state) {
    // Pairs each step with the state it must enter, in protocol order. DriveTo(kAgentBound), for
    // example, runs Intent, Offer, KE2 and Bind. The walk starts from the first row on every call,
    // so call it once, on a login that has taken no step yet.
    const std::pair<ClientState, std::function<base::Status()>> steps[] = {
        {kIntentSent, [&] { return Intent(); }},  {kOfferAccepted, [&] { return Offer(); }},
        {kOpaqueComplete, [&] { return KE2(); }}, {kAgentBound, [&] { return Bind(); }},
        {kReconciled, [&] { return Reconcile(); }}, {kAckSent, [&] { return Ready(); }},
        {kConnected, [&] { return Commit(); }},
    };
    // A new client is already in this state, so there is nothing to run. Without the early return
    // the loop would go through the whole login and end in the FAIL below.
    if (state == kPrepared) return;
    for (const auto& [entered, step] : steps) {
      // A failed ASSERT leaves DriveTo but not the calling test, whose later lines still run. The
      // first failure reported is therefore the one to read.
      ASSERT_EQ(Text(step()), "ok") << "before " << entered;
      ASSERT_EQ(client_->State(), entered);
      if (entered == state) return;
    }
    // Reached for a state missing from the table, such as kRecoveryUnavailable or kFailedClosed.
    // Tests get to those by calling the deciding step themselves.
    FAIL() << "no step enters " << state;
  }

 private:
  std::unique_ptr<companionlogin::CompanionLogin> run_;
  std::unique_ptr<Client> client_;
  base::Bytes intent_, offer_, ke2_, companion_bind_, reconciliation_, ready_, committed_;
  std::unique_ptr<csplogin::SecureChannel> channel_;
};

TEST(LoginClientTest, WholeLoginCommitsThenHandsOutTheChannel) {
  World world;
  Login login(world, world.Config());
  login.DriveTo(kConnected);
  // The client's own state does not show whether the Companion took the login as finished, so both
  // ends are checked.
  ASSERT_TRUE(login.companion().Done());

  ASSERT_EQ(world.store().commits.size(), 1u);
  const AgentCommit& c = world.store().commits[0];
  const companionlogin::Offer& o = login.companion().SentOffer();
  EXPECT_EQ(base::ByteSpan(c.LoginIntentID).size(), 32u);
  // The commit holds fixed arrays while the Companion's offer holds wire bytes, so these fields
  // are compared as byte spans. They tie the local record to the very offer that was sent in this
  // run.
  EXPECT_TRUE(base::ConstantTimeEqual(c.LoginIntentID, o.LoginIntentID));
  EXPECT_TRUE(base::ConstantTimeEqual(c.LoginOfferID, o.LoginOfferID));
  EXPECT_TRUE(base::ConstantTimeEqual(c.AttachmentID, o.AttachmentID));
  EXPECT_TRUE(base::ConstantTimeEqual(c.ChannelSlotID, o.ChannelSlotID));
  // This configuration gives no attachment hint, so the channel starts at generation 1.
  // OfferChecks shows that generation 2 is refused in the same situation.
  EXPECT_EQ(c.ChannelGeneration, 1u);
  EXPECT_EQ(c.TranscriptHash, login.companion().TranscriptHash());
  // Config() is called a second time here, so the fixture has to return the same login handle on
  // each call.
  EXPECT_EQ(c.LoginHandle, world.Config().LoginHandle);
  EXPECT_TRUE(c.Recovery.Absent());
  EXPECT_TRUE(c.AbandonedRecovery.Absent());
  EXPECT_TRUE(c.AuthorizedReceipt.empty());

  // Closing the client leaves the handed-out channel to its owner.
  login.client().Close();
  // Close releases the store through its closing hook, and this login must trigger that exactly
  // once.
  EXPECT_EQ(world.store().closes, 1);
  EXPECT_EQ(Text(login.client().ApplicationAdoptionTarget()),
            "Application adoption target unavailable");
  // Traffic is sent both ways after the client is closed. This would break if the channel borrowed
  // keys or buffers from the client, because Close wipes them.
  auto sealed = login.channel()->Seal(base::AsBytes("call"));
  ASSERT_EQ(Text(sealed), "ok");
  auto opened = login.companion().Channel()->Open(*sealed);
  ASSERT_EQ(Text(opened), "ok");
  EXPECT_EQ(base::AsText(*opened), "call");
  auto reply = login.companion().Channel()->Seal(base::AsBytes("result"));
  auto back = login.channel()->Open(*reply);
  ASSERT_EQ(Text(back), "ok");
  EXPECT_EQ(base::AsText(*back), "result");
}

// Each row starts from a configuration that is otherwise valid and breaks one rule. The distinct
// texts for recovery and hint errors show which check refused.
TEST(LoginClientTest, ConfigurationRules) {
  World world;
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
    const char* text;
  };
  // A nonzero filler id. All zeros means "none", so rows that need a part to be present use this
  // one.
  const Id one = [] {
    Id id;
    id.fill(1);
    return id;
  }();
  const char* kConfig = "login client configuration rejected";
  // AgentPrivate is the 32-byte seed followed by the 32-byte public key, so index 63 is the last
  // byte of the public half. Flipping it leaves the seed alone but makes the key disagree with the
  // agent's identity.
  const Case cases[] = {
      {"an agent of kind mobile", [](ClientConfig& c) { c.Agent.Kind = "mobile"; }, kConfig},
      {"a Companion of kind agent", [](ClientConfig& c) { c.Companion.Kind = "agent"; }, kConfig},
      {"another realm",
       [](ClientConfig& c) { c.Companion.Realm = cspidentity::Realm("other.test"); }, kConfig},
      {"a key of another agent", [](ClientConfig& c) { c.AgentPrivate[63] ^= 1; }, kConfig},
      {"a 31-byte credential", [](ClientConfig& c) { c.Credential.pop_back(); }, kConfig},
      {"a zero login handle", [](ClientConfig& c) { c.LoginHandle = {}; }, kConfig},
      {"a zero grant", [](ClientConfig& c) { c.RequestedGrant = {}; }, kConfig},
      {"an OPAQUE binding without context", [](ClientConfig& c) { c.OpaqueBinding.Context = {}; },
       kConfig},
      {"generation 0", [](ClientConfig& c) { c.CredentialGeneration = 0; }, kConfig},
      {"a zero binding record hash", [](ClientConfig& c) { c.BindingRecordHash = {}; }, kConfig},
      {"a zero consent record hash", [](ClientConfig& c) { c.ConsentRecordHash = {}; }, kConfig},
      {"server setup generation 0", [](ClientConfig& c) { c.ServerSetupGeneration = 0; }, kConfig},
      {"a zero server setup", [](ClientConfig& c) { c.ServerSetupID = {}; }, kConfig},
      {"no store", [](ClientConfig& c) { c.Store = nullptr; }, kConfig},
      {"a recovery with one zero part",
       [&](ClientConfig& c) { c.Recovery = {one, one, Id{}}; }, "login recovery reference rejected"},
      {"a recovery with two zero parts",
       [&](ClientConfig& c) { c.Recovery = {Id{}, one, Id{}}; },
       "login recovery reference rejected"},
      {"an abandoned recovery with one zero part",
       [&](ClientConfig& c) { c.AbandonedRecovery = {one, Id{}, one}; },
       "abandoned login recovery reference rejected"},
      {"an abandoned and a present recovery",
       [&](ClientConfig& c) {
         // Both references are complete, so each passes its own all-or-nothing check and the
         // combination is what gets refused. A retry that has abandoned an enrolment may not
         // continue one as well.
         c.AbandonedRecovery = {one, one, one};
         c.Recovery = {one, one, one};
       },
       "normal retry recovery hints rejected"},
      {"an abandoned recovery with an attachment hint",
       [&](ClientConfig& c) {
         // A retry after an abandoned enrolment starts without hints, so even a nonzero attachment
         // hint by itself is refused.
         c.AbandonedRecovery = {one, one, one};
         c.AttachmentHint = one;
       },
       "normal retry recovery hints rejected"},
      {"a recovery with an attachment hint",
       [&](ClientConfig& c) {
         c.Recovery = {one, one, one};
         c.AttachmentHint = one;
       },
       "login recovery hints rejected"},
      {"a recovery with a channel slot hint",
       [&](ClientConfig& c) {
         // The attachment hint is set along with the slot hint so that the slot is not an orphan.
         // The refusal then comes from combining hints with a recovery and not from the orphan
         // rule of the last row.
         c.Recovery = {one, one, one};
         c.AttachmentHint = one;
         c.ChannelSlotHint = one;
       },
       "login recovery hints rejected"},
      {"a channel slot without attachment", [&](ClientConfig& c) { c.ChannelSlotHint = one; },
       "orphan login channel slot rejected"},
  };
  for (const Case& c : cases) {
    // A new copy is made for every row, so one edit cannot leak into the next.
    ClientConfig config = world.Config();
    c.edit(config);
    EXPECT_EQ(Text(NewClient(config)), c.text) << c.name;
  }
}

// A step called in the wrong state must do more than refuse: it ends the attempt. That holds even
// from kConnected, when the login itself has already been committed.
TEST(LoginClientTest, EveryStepOutOfOrderFailsTheClient) {
  struct Case {
    ClientState state;
    const char* step;
    std::function<base::Status(Client&)> call;
    const char* text;
  };
  // Filler that is no valid message. A refusal of it does not by itself show that the state was
  // the reason, which is why the genuine offer is replayed after the table.
  const base::Bytes frame(80, 0x11);
  // The steps return different types. These wrappers drop the value and keep the error, so all of
  // them fit the table's single call signature.
  auto intent = [](Client& c) -> base::Status {
    TW_RETURN_IF_ERROR(c.BuildIntent(AtMS(kNowMS)));
    return base::Ok();
  };
  auto offer = [&](Client& c) -> base::Status {
    TW_RETURN_IF_ERROR(c.AcceptOffer(frame));
    return base::Ok();
  };
  auto ke2 = [](Client& c) -> base::Status {
    // 320 bytes is the length KE2 must have, so in these rows the length gives no ground for
    // refusal. The sizes on either side of it are tried after the table.
    TW_RETURN_IF_ERROR(c.ConsumeKE2(base::Bytes(320, 1)));
    return base::Ok();
  };
  auto bind = [&](Client& c) -> base::Status {
    TW_RETURN_IF_ERROR(c.ReceiveCompanionBind(frame));
    return base::Ok();
  };
  auto reconcile = [&](Client& c) { return c.ReceiveReconciliation(frame); };
  auto ready = [&](Client& c) -> base::Status {
    TW_RETURN_IF_ERROR(c.ReceiveReady(frame));
    return base::Ok();
  };
  auto committed = [&](Client& c) -> base::Status {
    TW_RETURN_IF_ERROR(c.ReceiveCommitted(frame));
    return base::Ok();
  };
  // The rows mix steps called too early with steps called again. In kReconciled, "committed" skips
  // the ready message, while "reconciliation" repeats the step just taken.
  const Case cases[] = {
      {kPrepared, "offer", offer, "login offer rejected"},
      {kPrepared, "committed", committed, "login commit rejected"},
      {kIntentSent, "intent", intent, "login client intent rejected"},
      {kIntentSent, "KE2", ke2, "login KE2 rejected"},
      {kOfferAccepted, "offer", offer, "login offer rejected"},
      {kOfferAccepted, "bind", bind, "companion login bind rejected"},
      {kOpaqueComplete, "KE2", ke2, "login KE2 rejected"},
      {kOpaqueComplete, "reconciliation", reconcile, "reconciliation rejected"},
      {kAgentBound, "bind", bind, "companion login bind rejected"},
      {kAgentBound, "ready", ready, "companion ready rejected"},
      {kReconciled, "reconciliation", reconcile, "reconciliation rejected"},
      {kReconciled, "committed", committed, "login commit rejected"},
      {kAckSent, "ready", ready, "companion ready rejected"},
      {kAckSent, "intent", intent, "login client intent rejected"},
      {kConnected, "committed", committed, "login commit rejected"},
      {kConnected, "offer", offer, "login offer rejected"},
  };
  // Every row gets its own World, since some rows run a full login and leave a commit in the
  // store.
  for (const Case& c : cases) {
    World world;
    Login login(world, world.Config());
    login.DriveTo(c.state);
    EXPECT_EQ(Text(c.call(login.client())), c.text) << c.step << " in " << c.state;
    EXPECT_EQ(login.client().State(), kFailedClosed) << c.step << " in " << c.state;
  }

  // The offer accepted twice, and KE2 of the wrong size.
  World world;
  Login twice(world, world.Config());
  twice.DriveTo(kIntentSent);
  const base::Bytes offer_bytes = twice.offer();
  // These are the genuine bytes and they are accepted the first time. The same bytes are refused
  // right afterwards, so the second refusal comes from the state and not from the content.
  ASSERT_TRUE(twice.client().AcceptOffer(offer_bytes));
  EXPECT_EQ(Text(twice.client().AcceptOffer(offer_bytes)), "login offer rejected");
  EXPECT_EQ(twice.client().State(), kFailedClosed);
  // One byte below and one above the required 320. The client is in the right state for KE2 here,
  // so the length is what decides.
  for (const size_t size : {319u, 321u}) {
    Login login(world, world.Config());
    login.DriveTo(kOfferAccepted);
    EXPECT_EQ(Text(login.client().ConsumeKE2(base::Bytes(size, 7))), "login KE2 rejected") << size;
    EXPECT_EQ(login.client().State(), kFailedClosed);
  }
  Login zero_time(world, world.Config());
  // The client is freshly prepared and nothing else is wrong, so the default-constructed time
  // alone makes the intent fail.
  EXPECT_EQ(Text(zero_time.client().BuildIntent(continuous::WallTime())),
            "login client intent rejected");
}

TEST(LoginClientTest, OfferChecks) {
  struct Case {
    const char* name;
    std::function<void(companionlogin::Offer&)> edit;
    const char* text;
  };
  const char* kRejected = "login offer rejected";
  // Each edit changes one field to a value of the same type, and the replaced ids keep 32 bytes,
  // so the client has to compare values and not just shapes. The generation row has a text of its
  // own because it depends on the missing attachment hint, not on a stored value.
  const Case cases[] = {
      {"channel generation 2 without an attachment hint",
       [](auto& o) { o.ChannelGeneration = 2; }, "login offer state binding rejected"},
      {"another credential generation", [](auto& o) { ++o.CredentialGeneration; }, kRejected},
      {"another credential", [](auto& o) { o.CredentialIdentifier = base::Bytes(32, 9); },
       kRejected},
      {"another binding record", [](auto& o) { o.BindingRecordHash = base::Bytes(32, 9); },
       kRejected},
      {"another server setup generation", [](auto& o) { ++o.ServerSetupGeneration; }, kRejected},
      {"another server setup", [](auto& o) { o.ServerSetupID = base::Bytes(32, 9); }, kRejected},
      {"another grant", [](auto& o) { o.EffectiveGrantDigest = base::Bytes(32, 9); }, kRejected},
      {"another consent", [](auto& o) { o.ConsentRecordHash = base::Bytes(32, 9); }, kRejected},
      {"another display name", [](auto& o) { o.CompanionDisplayName = "Other"; }, kRejected},
  };
  for (const Case& c : cases) {
    World world;
    // The edit runs on the Companion's side while it builds the offer. Reaching kIntentSent
    // therefore still succeeds, and the refusal shows up in the Offer step.
    Login login(world, world.Config(), {.edit_offer = c.edit});
    login.DriveTo(kIntentSent);
    EXPECT_EQ(Text(login.Offer()), c.text) << c.name;
    EXPECT_EQ(login.client().State(), kFailedClosed) << c.name;
  }
  // A Companion whose key is not the stored one.
  World world;
  ClientConfig other = world.Config();
  companion::CompanionIdentity stranger;
  // One flipped seed bit gives a different key pair, while the rest of the identity stays the
  // same.
  stranger.KeySeed[0] ^= 1;
  base::FakeRandom random(5);
  companionlogin::LoginCompanion other_companion(stranger, random);
  // The binding is rebuilt through NewBinding with the stored fields and just the key replaced, so
  // it is consistent in itself. NewClient accepts it, and the mismatch cannot surface before the
  // offer arrives. The stored registration time is in milliseconds and is turned back into a time
  // point for the call.
  auto binding = cspidentity::NewBinding(
      other.Companion.Realm, cspidentity::kKindCompanion, other.Companion.PublicID,
      other.Companion.DisplayName, other_companion.PublicKey(), other.Companion.Generation,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(other.Companion.RegisteredAtMS)));
  ASSERT_TRUE(binding);
  other.Companion = *binding;
  // The world's usual Companion answers here, while the client has the stranger's key stored for
  // it.
  Login login(world, other);
  login.DriveTo(kIntentSent);
  EXPECT_EQ(Text(login.Offer()), kRejected);
}

// What the Companion answers in its reconciliation, for a client with or without a recovery
// reference, and what becomes of the client.
TEST(LoginClientTest, ReconciliationStatusTable) {
  struct Case {
    const char* name;
    bool recovery;
    std::function<void(World&, companionlogin::LoginOptions&)> answer;
    // Binds before the intent: 'd' direct, 'r' the relay route set, 0 none.
    char bound;
    const char* text;
    ClientState after;
  };
  const char* kUnavailable = "reconciliation unavailable";
  const char* kStatus2 = "login enrollment recovery is no longer available";
  // The answer carries the real ids and receipt of the interrupted enrolment, so nothing in it is
  // malformed. It must be refused because this client never named an enrolment to continue.
  auto status1_without_recovery = [](World& w, companionlogin::LoginOptions& o) {
    o.edit_reconciliation = [&w](companionlogin::Reconciliation& r) {
      const auto& run = w.interrupted();
      r.Status = 1;
      r.EnrollmentID = run.consent.EnrollmentID;
      r.ClientCommitNonce = run.client_commit_nonce;
      r.ReceiptHash = run.receipt.Hash;
      r.AuthorizedReceipt = run.receipt_bytes;
    };
  };
  // The status is passed separately from the status-2 contents so that a row can send a status
  // that does not fit, such as 0 to a client that did ask for a recovery.
  auto unavailable = [](uint64_t status, companionanswers::Status2Answer fill) {
    return [status, fill](World&, companionlogin::LoginOptions& o) {
      o.recovery_unavailable = true;
      o.reconciliation.status = status;
      o.status2 = fill;
    };
  };
  auto relay = [](World& w, companionlogin::LoginOptions& o) {
    o.recovery_unavailable = true;
    o.status2 = companionanswers::RelayRetry(w.RetryRoute());
  };
  auto relay_edited = [](std::function<void(companionlogin::ReconciliationAnswer&)> edit) {
    return [edit](World& w, companionlogin::LoginOptions& o) {
      o.recovery_unavailable = true;
      o.status2 = companionanswers::RelayRetry(w.RetryRoute(), edit);
    };
  };
  // Lets the regular direct answer fill every field first and applies the edit after it. In the
  // reverse order the regular contents would overwrite the edit.
  auto direct_with = [](std::function<void(companionlogin::ReconciliationAnswer&)> edit) {
    return [edit](World&, companionlogin::LoginOptions& o) {
      o.recovery_unavailable = true;
      auto direct = companionanswers::DirectRetry();
      o.status2 = [direct, edit](const companionlogin::PrimaryLogin& p,
                                 companionlogin::ReconciliationAnswer& a) {
        direct(p, a);
        edit(a);
      };
    };
  };
  // Builds a complete direct answer for an invented login whose intent, offer, transcript and
  // finished hash are filled with 1, 2, 3 and 4. It is well formed but bound to another login,
  // which tests the binding and not the decoding.
  auto other_finished = [](companionlogin::ReconciliationAnswer& a) {
    companionlogin::PrimaryLogin wrong;
    wrong.IntentID.fill(1);
    wrong.OfferID.fill(2);
    wrong.TranscriptHash.fill(3);
    wrong.FinishedSHA256.fill(4);
    companionanswers::DirectRetry()(wrong, a);
  };
  // Without a recovery reference status 0 alone is accepted. With one, status 0 is refused, status
  // 1 continues the login, and status 2 counts only if its route matches what was bound before the
  // intent. Where a row has no answer function, the test Companion's default applies, which is
  // status 1 for a client with a recovery.
  const Case cases[] = {
      {"status 0 without recovery", false, nullptr, 0, "ok", kReconciled},
      {"status 1 without recovery", false, status1_without_recovery, 0, kUnavailable,
       kFailedClosed},
      {"status 2 without recovery", false, unavailable(2, companionanswers::DirectRetry()), 'd',
       kUnavailable, kFailedClosed},
      {"status 0 with recovery", true, unavailable(0, nullptr), 0, kUnavailable, kFailedClosed},
      {"status 1 with recovery", true, nullptr, 0, "ok", kReconciled},
      {"direct status 2 on a direct client", true, unavailable(2, companionanswers::DirectRetry()),
       'd', kStatus2, kRecoveryUnavailable},
      {"direct status 2 on a relay client", true, unavailable(2, companionanswers::DirectRetry()),
       'r', "direct status-2 reconciliation rejected", kFailedClosed},
      {"direct status 2 on an unbound client", true,
       unavailable(2, companionanswers::DirectRetry()), 0,
       "direct status-2 reconciliation rejected", kFailedClosed},
      {"direct status 2 for another primary login", true, direct_with(other_finished), 'd',
       "direct status-2 reconciliation rejected", kFailedClosed},
      {"relay status 2 on a relay client", true, relay, 'r', kStatus2, kRecoveryUnavailable},
      {"relay status 2 on a direct client", true, relay, 'd',
       "Relay status-2 reconciliation rejected on direct route", kFailedClosed},
      {"relay status 2 on an unbound client", true, relay, 0, "status-2 reconciliation rejected",
       kFailedClosed},
      {"relay status 2 whose core names another login", true,
       relay_edited([other_finished](companionlogin::ReconciliationAnswer& a) {
         // Takes just the core from the invented login and leaves the rest of the relay answer as
         // it was, so the client has to check which login the core names.
         companionlogin::ReconciliationAnswer other;
         other_finished(other);
         a.status2_core = other.status2_core;
       }),
       'r', "status-2 reconciliation rejected", kFailedClosed},
      {"relay status 2 with a release for another core", true,
       relay_edited([](companionlogin::ReconciliationAnswer& a) { a.retry_release.back() ^= 1; }),
       'r', "status-2 reconciliation rejected", kFailedClosed},
      {"relay status 2 with another retry capability", true,
       relay_edited([](companionlogin::ReconciliationAnswer& a) {
         // A single changed bit makes the hash disagree with the retry capability of the route,
         // while the core still names this login.
         a.retry_capability_sha256[0] ^= 1;
       }),
       'r', "status-2 reconciliation rejected", kFailedClosed},
  };
  for (const Case& c : cases) {
    World world;
    companionlogin::LoginOptions options;
    // Rows with a null answer rely on this test, because calling an empty std::function throws.
    if (c.answer) c.answer(world, options);
    Login login(world, c.recovery ? world.RecoveryConfig() : world.Config(), std::move(options));
    // Binding has to come before DriveTo: once the intent is sent, both bind calls refuse.
    if (c.bound == 'd') ASSERT_TRUE(login.client().BindDirectStatus2()) << c.name;
    if (c.bound == 'r') {
      ASSERT_EQ(Text(login.client().BindStatus2RouteSet(world.RouteSet())), "ok") << c.name;
    }
    login.DriveTo(kAgentBound);
    base::Status st = login.Reconcile();
    EXPECT_EQ(Text(st), c.text) << c.name;
    EXPECT_EQ(login.client().State(), c.after) << c.name;
    if (c.after == kRecoveryUnavailable) {
      // The text alone could come from a different error. Callers recognise this outcome by
      // identity, so the sentinel itself must come back.
      EXPECT_TRUE(st.error().SameAs(ErrLoginRecoveryUnavailable)) << c.name;
    }
  }
}

TEST(LoginClientTest, RecoveredEnrolmentCommitsItsReceipt) {
  World world;
  Login login(world, world.RecoveryConfig());
  login.DriveTo(kConnected);
  ASSERT_EQ(world.store().commits.size(), 1u);
  const AgentCommit& c = world.store().commits[0];
  EXPECT_EQ(c.Recovery, world.InterruptedRecovery());
  // The receipt must reach the store byte for byte as the Companion sent it, next to the reference
  // it settles.
  EXPECT_EQ(c.AuthorizedReceipt, world.interrupted().receipt_bytes);
  EXPECT_TRUE(c.AbandonedRecovery.Absent());
}

TEST(LoginClientTest, ReceiptChecks) {
  struct Case {
    const char* name;
    std::function<void(World&, companionlogin::Reconciliation&)> edit;
  };
  // The first three rows alter the reference in the body and keep the genuine receipt; the last
  // two keep the body and alter the receipt. The client must find both in agreement and the
  // receipt itself authentic, and it gives the same text for every mismatch.
  const Case cases[] = {
      {"another enrolment in the body",
       [](World&, auto& r) { r.EnrollmentID = base::Bytes(32, 9); }},
      {"another commit nonce in the body",
       [](World&, auto& r) { r.ClientCommitNonce = base::Bytes(32, 9); }},
      {"another receipt hash in the body",
       [](World&, auto& r) { r.ReceiptHash = base::Bytes(32, 9); }},
      {"the receipt of the completed enrolment",
       [](World& w, auto& r) { r.AuthorizedReceipt = w.completed().receipt_bytes; }},
      {"a receipt whose signature is changed",
       [](World&, auto& r) {
         // Works on a copy of the receipt, flips one bit close to its end and puts it back, so the
         // length and everything before that byte are unchanged.
         base::Bytes receipt = base::ToBytes(r.AuthorizedReceipt);
         receipt[receipt.size() - 3] ^= 1;
         r.AuthorizedReceipt = receipt;
       }},
  };
  for (const Case& c : cases) {
    World world;
    Login login(world, world.RecoveryConfig(),
                {.edit_reconciliation = [&](companionlogin::Reconciliation& r) { c.edit(world, r); }});
    login.DriveTo(kAgentBound);
    EXPECT_EQ(Text(login.Reconcile()), "reconciliation receipt rejected") << c.name;
    EXPECT_EQ(login.client().State(), kFailedClosed) << c.name;
  }
}

// Unlike the protocol steps, a refused binding leaves the client usable, so these cases check that
// the state stays what it was before the call.
TEST(LoginClientTest, Status2BindingsRefuseWithoutChangingTheClient) {
  World world;
  const char* kRouteSet = "status-2 RouteSet binding rejected";
  const char* kDirect = "direct status-2 route binding rejected";
  {
    Login no_recovery(world, world.Config());
    // A route set serves to follow up a status-2 answer, and a client without a recovery reference
    // cannot accept such an answer.
    EXPECT_EQ(Text(no_recovery.client().BindStatus2RouteSet(world.RouteSet())), kRouteSet);
    // A direct binding needs no recovery reference.
    EXPECT_EQ(Text(no_recovery.client().BindDirectStatus2()), "ok");
    EXPECT_EQ(Text(no_recovery.client().BindDirectStatus2()), kDirect);
    EXPECT_EQ(no_recovery.client().State(), kPrepared);
  }
  {
    Login direct(world, world.RecoveryConfig());
    ASSERT_TRUE(direct.client().BindDirectStatus2());
    // The two kinds of binding exclude each other. Whichever is made first blocks the other, and
    // the next block checks the opposite order.
    EXPECT_EQ(Text(direct.client().BindStatus2RouteSet(world.RouteSet())), kRouteSet);
  }
  {
    Login twice(world, world.RecoveryConfig());
    ASSERT_EQ(Text(twice.client().BindStatus2RouteSet(world.RouteSet())), "ok");
    EXPECT_EQ(Text(twice.client().BindStatus2RouteSet(world.RouteSet())), kRouteSet);
    EXPECT_EQ(Text(twice.client().BindDirectStatus2()), kDirect);
    EXPECT_EQ(twice.client().State(), kPrepared);
  }
  {
    Login empty(world, world.RecoveryConfig());
    EXPECT_EQ(Text(empty.client().BindStatus2RouteSet(csppostjoin::PreparedRouteSet())), kRouteSet);
  }
  {
    Login late(world, world.RecoveryConfig());
    // The client is past kPrepared, so both bindings come too late, yet the running login stays in
    // kIntentSent and is not failed.
    late.DriveTo(kIntentSent);
    EXPECT_EQ(Text(late.client().BindStatus2RouteSet(world.RouteSet())), kRouteSet);
    EXPECT_EQ(Text(late.client().BindDirectStatus2()), kDirect);
    EXPECT_EQ(late.client().State(), kIntentSent);
  }
}

TEST(LoginClientTest, NormalRetriesCarryTheRecoveryAsAbandoned) {
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "direct");
    World world;
    companionlogin::LoginOptions options;
    options.recovery_unavailable = true;
    options.status2 = relay ? companionanswers::RelayRetry(world.RetryRoute())
                            : companionanswers::DirectRetry();
    Login first(world, world.RecoveryConfig(), std::move(options));
    if (relay) {
      ASSERT_TRUE(first.client().BindStatus2RouteSet(world.RouteSet()));
    } else {
      ASSERT_TRUE(first.client().BindDirectStatus2());
    }
    first.DriveTo(kAgentBound);
    ASSERT_EQ(Text(first.Reconcile()), "login enrollment recovery is no longer available");

    // The retry that does not fit the answer refuses and changes nothing.
    if (relay) {
      // Asking for the wrong kind of retry must not use up the right one, which is still taken
      // from the same client below.
      EXPECT_EQ(Text(first.client().TakeNormalRetryDirect()), "direct normal login retry unavailable");
    } else {
      EXPECT_EQ(Text(first.client().TakeNormalRetryWithStatus2()), "normal login retry unavailable");
    }
    EXPECT_EQ(first.client().State(), kRecoveryUnavailable);

    std::unique_ptr<Client> fresh;
    if (relay) {
      auto retry = first.client().TakeNormalRetryWithStatus2();
      ASSERT_EQ(Text(retry), "ok");
      // Moves just the client out. The status-2 part stays in the retry object, where the next
      // check still needs it.
      fresh = std::move(retry->Client);
      // The verified status-2 answer goes with the retry; it can never be stored.
      EXPECT_FALSE(retry->Status2.MarshalCBOR());
      EXPECT_EQ(Text(first.client().TakeNormalRetryWithStatus2()), "normal login retry unavailable");
    } else {
      auto retry = first.client().TakeNormalRetryDirect();
      ASSERT_EQ(Text(retry), "ok");
      fresh = std::move(*retry);
      EXPECT_EQ(Text(first.client().TakeNormalRetryDirect()), "direct normal login retry unavailable");
    }
    // Handing out the retry uses up the first client. The verified answer can be taken once, and
    // the state then bars any further step.
    EXPECT_EQ(first.client().State(), kFailedClosed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->State(), kPrepared);
    first.client().Close();
    // The store now belongs to the fresh client, which still has to commit to it. Closing the
    // first client must therefore not release it.
    EXPECT_EQ(world.store().closes, 0);

    Login retry(world, std::move(fresh));
    retry.DriveTo(kConnected);
    // The old enrolment is kept from the Companion but not from the local record: the intent
    // leaves out the reference, while the commit below names it as abandoned.
    EXPECT_TRUE(CarriesNoRecoveryAndNoHints(IntentOf(retry.intent())));
    ASSERT_EQ(world.store().commits.size(), 1u);
    EXPECT_TRUE(world.store().commits[0].Recovery.Absent());
    EXPECT_EQ(world.store().commits[0].AbandonedRecovery, world.InterruptedRecovery());
  }
}

TEST(LoginClientTest, ApplicationAdoption) {
  struct Case {
    const char* name;
    bool require;
    bool adopt;
    std::function<void(uint64_t&, base::Bytes&)> edit;
    const char* text;
  };
  // A required adoption that the Companion does not name fails the commit, and one that is not
  // required is tolerated. A named target must also fit this login's channel generation and
  // attachment; generation 2 is wrong because this login runs at generation 1.
  const Case cases[] = {
      {"required and named", true, true, nullptr, "ok"},
      {"required and not named", true, false, nullptr, "login commit rejected"},
      {"named but not required", false, true, nullptr, "ok"},
      {"named for another generation", true, true,
       [](uint64_t& generation, base::Bytes&) { generation = 2; },
       "login Application adoption rejected"},
      {"named for another attachment", true, true,
       [](uint64_t&, base::Bytes& attachment) { attachment[0] ^= 1; },
       "login Application adoption rejected"},
  };
  for (const Case& c : cases) {
    World world;
    ClientConfig config = world.Config();
    config.RequireApplicationAdoption = c.require;
    companionlogin::LoginOptions options;
    if (c.adopt) {
      companionanswers::AdoptedApplication app = world.Application();
      // The edit may be null, in which case the application is named unchanged.
      app.edit = c.edit;
      options.adopt = companionanswers::Adopt(app);
    }
    Login login(world, config, std::move(options));
    login.DriveTo(kAckSent);
    EXPECT_EQ(Text(login.Commit()), c.text) << c.name;
    auto target = login.client().ApplicationAdoptionTarget();
    // A target is available just when it was required and the commit succeeded. In the "named but
    // not required" row the login goes through, yet no target is offered.
    if (c.require && std::string(c.text) == "ok") {
      ASSERT_EQ(Text(target), "ok") << c.name;
      EXPECT_EQ(target->ApplicationEndpointID, "link-application");
      EXPECT_TRUE(base::ConstantTimeEqual(target->AttachmentID,
                                          login.companion().SentOffer().AttachmentID));
      login.client().Close();
      EXPECT_EQ(Text(login.client().ApplicationAdoptionTarget()),
                "Application adoption target unavailable");
    } else {
      EXPECT_EQ(Text(target), "Application adoption target unavailable") << c.name;
    }
    // A refused adoption must leave no local commit behind; otherwise the store would record a
    // login whose channel was never handed out.
    EXPECT_EQ(world.store().commits.size(), std::string(c.text) == "ok" ? 1u : 0u) << c.name;
  }
}

TEST(LoginClientTest, FailedLocalCommitHandsOutNothing) {
  World world;
  // Set before the login starts, but it takes effect at the last step, where the client first asks
  // the store to commit.
  world.store().failing = true;
  Login login(world, world.Config());
  login.DriveTo(kAckSent);
  EXPECT_EQ(Text(login.Commit()), "local login commit rejected");
  EXPECT_EQ(login.channel(), nullptr);
  EXPECT_EQ(login.client().State(), kFailedClosed);
  // The client asked the store once and did not try again after the refusal. The empty commit list
  // shows that nothing was recorded.
  EXPECT_EQ(world.store().attempts.size(), 1u);
  EXPECT_TRUE(world.store().commits.empty());
}

}  // namespace
}  // namespace csploginflow
