// Whole logins over a socket pair: the agent's side, built from this component's functions in
// the order the login run calls them, against the test Companion, which derives everything on
// its own from the protocol's definition.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/csplogin/secure_header.h"
#include "companion-e2ee/csplogin/test_fixture.h"
#include "companion-e2ee/cspwire/frame.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/serve_login.h"

namespace csplogin {
namespace {

using cspenroll::testing::Agent;
using testing::AgentLogin;
using testing::Enrolled;
using testing::Text;

// The time of each login; enrolment is set five seconds earlier so that it always lies in the
// past.
constexpr uint64_t kNowMS = 1700000100000;

// Copies keys, hashes and wire fields of different types into one type, so that EXPECT_EQ compares
// their contents.
base::Bytes B(base::ByteSpan bytes) { return base::ToBytes(bytes); }

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { enrolled_ = Enroll(/*stop_before_ack=*/false); }

  void TearDown() override {
    // -1 marks a test that never opened its sockets.
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // With stop_before_ack the run ends before the agent's acknowledgement, which is the state the
  // recovery test starts from. EXPECT is used because gtest's ASSERT macros only work in functions
  // that return void.
  Enrolled Enroll(bool stop_before_ack) {
    auto enrollment = companion_.BeginEnrollment(agent_.join, {.now_ms = kNowMS - 5000});
    auto run = cspenroll::testing::Enroll(companion_, *enrollment, agent_, false, random_,
                                          stop_before_ack);
    EXPECT_EQ(Text(run), "ok");
    return testing::FromEnrollment(*run, agent_);
  }

  // Reads enrolled_ at the time of the call, so a test that wants another enrolment must replace
  // enrolled_ first.
  LoginIntentBody Intent() const {
    return testing::SampleIntent(agent_, enrolled_, companion_.identity().PublicID, kNowMS);
  }

  // What both sides ended with. `login` is kept so that the Companion's keys and its end of the
  // channel can still be used after the run.
  struct Outcome {
    base::Status agent, companion;
    AgentLogin run;
    std::unique_ptr<companionlogin::CompanionLogin> login;
  };

  // Runs both sides over a fresh socket pair, the Companion on its own thread. A side that fails
  // shuts its end for writing so that the other never waits for it; after a login that both
  // sides finished, the sockets stay open for the application's frames.
  Outcome Login(companionlogin::LoginOptions options, const LoginIntentBody& intent,
                bool adopt = false) {
    // A test may log in several times; the pair left open by the previous login is closed here.
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Set last, so the time in the caller's options has no effect.
    options.now_ms = kNowMS;
    Outcome out;
    out.login = companion_.BeginLogin(std::move(options));
    // The two sides need two threads because each blocks while it waits for the other's next
    // frame. This thread writes only out.companion and the Companion's state, and the agent's side
    // writes the rest of `out`.
    std::thread companion_side([&] {
      base::FdReader reader(fds_[1]);
      base::FdWriter writer(fds_[1]);
      out.companion = companionlogin::ServeLogin(*out.login, reader, writer);
      // Only writing is shut: frames already sent can still be read, and after them the agent
      // meets the end of the stream instead of waiting for good.
      if (!out.companion) ::shutdown(fds_[1], SHUT_WR);
    });
    {
      base::FdReader reader(fds_[0]);
      base::FdWriter writer(fds_[0]);
      out.agent = testing::RunAgentLogin(reader, writer, agent_, enrolled_, intent,
                                         companion_.PublicKey(), adopt, agent_random_, out.run);
      if (!out.agent) ::shutdown(fds_[0], SHUT_WR);
    }
    // Nothing in `out` may be read before this, as the Companion's thread could still be writing
    // its status.
    companion_side.join();
    return out;
  }

  // Frames on the established connection.
  base::Status CompanionSends(base::ByteSpan payload) {
    // Tests call these four helpers from a single thread, always sending before reading. The
    // socket buffer therefore has to take a whole frame, up to the largest one, or the write would
    // block with nobody reading.
    base::FdWriter writer(fds_[1]);
    return cspwire::WriteFrame(&writer, 0x36, payload);
  }
  base::Result<base::Bytes> AgentReads() {
    base::FdReader reader(fds_[0]);
    // Blocks until a frame arrives, and refuses one of any kind other than 0x36.
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x36));
    return frame.Payload;
  }
  base::Status AgentSends(base::ByteSpan payload) {
    base::FdWriter writer(fds_[0]);
    return cspwire::WriteFrame(&writer, 0x36, payload);
  }
  base::Result<base::Bytes> CompanionReads() {
    base::FdReader reader(fds_[1]);
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x36));
    return frame.Payload;
  }

  base::FakeRandom random_{21};
  // The agent's side has its own source, so the two threads never draw from the same generator in
  // an order that varies between runs.
  base::FakeRandom agent_random_{22};
  // companion_ must stay below random_ and above agent_: members are initialized in this order,
  // and each of these needs the one before.
  companionlogin::LoginCompanion companion_{companion::CompanionIdentity{}, random_};
  Agent agent_ = cspenroll::testing::SampleAgent(companion_);
  Enrolled enrolled_;
  int fds_[2] = {-1, -1};
};

TEST_F(LoginTest, BothSidesHoldTheSameSessionKeyTranscriptAndChannelKeys) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  ASSERT_EQ(Text(r.companion), "ok");
  EXPECT_TRUE(r.login->Done());

  // Each side computed these values on its own, so equality here means that the agent's derivation
  // agrees with the protocol and not merely with itself.
  EXPECT_EQ(B(r.run.session_key), B(r.login->SessionKey()));
  EXPECT_EQ(B(r.run.transcript.T), B(r.login->TranscriptHash()));
  const companionlogin::CompanionKeys& k = r.login->Keys();
  EXPECT_EQ(B(r.run.derived.ChannelID), B(k.ChannelID));
  EXPECT_EQ(B(r.run.derived.InitiatorToResponder), B(k.InitiatorToResponder));
  EXPECT_EQ(B(r.run.derived.ResponderToInitiator), B(k.ResponderToInitiator));
  EXPECT_EQ(B(r.run.derived.AgentConfirmation), B(k.AgentConfirmation));
  EXPECT_EQ(B(r.run.derived.CompanionConfirmation), B(k.CompanionConfirmation));
  // Each direction has its own key; equal ones would let a message sent one way be opened as one
  // coming back.
  EXPECT_NE(B(r.run.derived.InitiatorToResponder), B(r.run.derived.ResponderToInitiator));

  // The offer names the enrolled credential.
  const LoginOfferBody& offer = r.run.offer.Body;
  EXPECT_EQ(B(offer.CredentialIdentifier), enrolled_.binding.CredentialIdentifier);
  // A login that resumes no slot starts at generation 1; the slot test below sees it rise to 2.
  EXPECT_EQ(offer.ChannelGeneration, 1u);
  // The intent asked for no recovery, so there is nothing to reconcile.
  EXPECT_EQ(r.run.reconciliation_body.Status, kStatusNeutral);

  // Application messages in both directions, up to the largest frame, in order.
  for (size_t size : {size_t{1}, size_t{1000}, kMaxSealablePlaintext}) {
    // The fill byte is the size cut to eight bits: 1000 gives 232, and the reply below uses 233,
    // so a request handed back as its own reply would be noticed.
    const base::Bytes request(size, static_cast<uint8_t>(size));
    // The same channel serves all three rounds, so this also covers the sequence numbers moving on
    // in both directions.
    auto sealed = r.run.channel->Seal(request);
    ASSERT_EQ(Text(sealed), "ok");
    ASSERT_EQ(Text(AgentSends(*sealed)), "ok");
    auto received = CompanionReads();
    ASSERT_EQ(Text(received), "ok");
    auto opened = r.login->Channel()->Open(*received);
    ASSERT_EQ(Text(opened), "ok");
    EXPECT_EQ(B(*opened), request);

    const base::Bytes reply(size, static_cast<uint8_t>(size + 1));
    auto reply_payload = r.login->Channel()->Seal(reply);
    ASSERT_EQ(Text(CompanionSends(*reply_payload)), "ok");
    auto back = AgentReads();
    ASSERT_EQ(Text(back), "ok");
    auto reply_opened = r.run.channel->Open(*back);
    ASSERT_EQ(Text(reply_opened), "ok");
    EXPECT_EQ(B(*reply_opened), reply);
  }
}

// After each refusal the channel is closed for good: nothing more is sealed or opened, not even
// the next valid message from the Companion.
class ChannelRulesTest : public LoginTest {
 protected:
  // Call this after a refusal, with no frame left unread on the agent's socket: AgentReads takes
  // the oldest frame, and a leftover would be tested in place of the new message.
  void ExpectClosedForGood(SecureChannel& channel, companionlogin::CompanionChannel& peer) {
    EXPECT_EQ(Text(channel.Seal(base::Bytes(8, 1))), "login secure channel send rejected");
    // The peer's own sequence has moved on normally, so this is a message the agent would have
    // accepted had the channel stayed open.
    auto next = peer.Seal(base::Bytes(8, 2));
    ASSERT_EQ(Text(CompanionSends(*next)), "ok");
    auto payload = AgentReads();
    ASSERT_EQ(Text(payload), "ok");
    EXPECT_EQ(Text(channel.Open(*payload)), "login secure channel receive rejected");
  }
};

TEST_F(ChannelRulesTest, Replay) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  SecureChannel& channel = *r.run.channel;
  companionlogin::CompanionChannel& peer = *r.login->Channel();
  // Sealed once and sent twice. The first Open uses up the sequence number, so the second copy,
  // though still authentic, no longer carries the expected one.
  auto payload = peer.Seal(base::Bytes(20, 7));
  ASSERT_EQ(Text(CompanionSends(*payload)), "ok");
  ASSERT_EQ(Text(CompanionSends(*payload)), "ok");
  EXPECT_EQ(Text(channel.Open(*AgentReads())), "ok");
  EXPECT_EQ(Text(channel.Open(*AgentReads())),
            "login secure header, direction or sequence rejected");
  ExpectClosedForGood(channel, peer);
}

TEST_F(ChannelRulesTest, ReflectedFrameHasTheWrongDirection) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  SecureChannel& channel = *r.run.channel;
  // The agent's own message comes back to it unchanged. Its header still names the agent as the
  // sender, which is refused in a receiver that expects the Companion.
  auto own = channel.Seal(base::Bytes(20, 7));
  ASSERT_EQ(Text(AgentSends(*own)), "ok");
  auto reflected = CompanionReads();
  ASSERT_EQ(Text(CompanionSends(*reflected)), "ok");
  EXPECT_EQ(Text(channel.Open(*AgentReads())),
            "login secure header, direction or sequence rejected");
  ExpectClosedForGood(channel, *r.login->Channel());
}

TEST_F(ChannelRulesTest, OneFlippedBit) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  SecureChannel& channel = *r.run.channel;
  // The bit flipped below lies past the header, within the 20 sealed bytes, so the header checks
  // pass and the authentication is what fails.
  auto payload = r.login->Channel()->Seal(base::Bytes(20, 7));
  (*payload)[kSecureHeaderSize + 3] ^= 0x08;
  ASSERT_EQ(Text(CompanionSends(*payload)), "ok");
  EXPECT_EQ(Text(channel.Open(*AgentReads())), "login secure authentication failed");
  ExpectClosedForGood(channel, *r.login->Channel());
}

TEST_F(ChannelRulesTest, OversizedSeal) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  SecureChannel& channel = *r.run.channel;
  // One byte over the limit. A refusal on the sending side closes the channel just as a bad
  // incoming message does, so the caller cannot retry with a shorter one.
  EXPECT_EQ(Text(channel.Seal(base::Bytes(kMaxSealablePlaintext + 1, 1))),
            "invalid link_login_v1 secure header");
  ExpectClosedForGood(channel, *r.login->Channel());
}

TEST_F(ChannelRulesTest, UseAfterClose) {
  Outcome r = Login({}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  // Closing on purpose leads to the same state as a refusal, for sending and receiving alike.
  r.run.channel->Close();
  ExpectClosedForGood(*r.run.channel, *r.login->Channel());
}

TEST_F(LoginTest, RecoveryOfAnUnacknowledgedEnrolmentReturnsItsReceipt) {
  const Enrolled interrupted = Enroll(/*stop_before_ack=*/true);
  // Must come before Intent(), so that both the intent and the agent's run use the interrupted
  // enrolment and not the one from SetUp.
  enrolled_ = interrupted;
  LoginIntentBody intent = Intent();
  // The three recovery fields go together; an intent with only some of them is refused as partial.
  intent.RecoveryEnrollmentID = interrupted.enrollment_id;
  intent.RecoveryCommitNonce = interrupted.client_commit_nonce;
  intent.RecoveryReceiptHash = interrupted.receipt_hash;
  Outcome r = Login({}, intent);
  ASSERT_EQ(Text(r.agent), "ok");
  ASSERT_EQ(Text(r.companion), "ok");
  const ReconciliationBody& body = r.run.reconciliation_body;
  // The Companion had committed the enrolment although the acknowledgement never came, so it
  // answers with the receipt and not with the neutral status.
  EXPECT_EQ(body.Status, kStatusCommittedRecovery);
  EXPECT_EQ(B(body.EnrollmentID), interrupted.enrollment_id);
  // The receipt it carries is the Companion's, and its hash is the one the agent asked about.
  auto receipt = cspenroll::VerifyAuthorizedReceipt(body.AuthorizedReceipt, companion_.PublicKey());
  ASSERT_EQ(Text(receipt), "ok");
  EXPECT_EQ(B(receipt->Hash), interrupted.receipt_hash);
  EXPECT_EQ(B(body.ReceiptHash), interrupted.receipt_hash);
}

TEST_F(LoginTest, StatusTwoRetryDataReachesTheAgent) {
  // Every retry field at its largest.
  companionlogin::ReconciliationAnswer waiting{
      .status = 2,
      .status2_core = base::Bytes(1024, 0xC2),
      .retry_capability_sha256 = base::Bytes(32, 0xCA),
      .retry_release = base::Bytes(3072, 0xE1),
      .retry_waiting_observation = base::Bytes(1024, 0x0B)};
  Outcome r = Login({.reconciliation = waiting}, Intent());
  ASSERT_EQ(Text(r.agent), "ok");
  const ReconciliationBody& body = r.run.reconciliation_body;
  // The waiting form carries the release and observation data and leaves DirectRetry unset; the
  // second login below sends the direct form, with the core alone.
  EXPECT_EQ(body.Status, kStatusRetry);
  EXPECT_FALSE(body.DirectRetry);
  EXPECT_EQ(B(body.RetryRelease), waiting.retry_release);
  EXPECT_EQ(B(body.Status2Core), waiting.status2_core);

  Outcome direct = Login(
      {.reconciliation = {.status = 2, .status2_core = base::Bytes(10, 1), .direct_retry = true}},
      Intent());
  ASSERT_EQ(Text(direct.agent), "ok");
  EXPECT_TRUE(direct.run.reconciliation_body.DirectRetry);
}

// The login is run with an adoption target that the agent needs, one it does not need, and a
// needed one that is absent; only the last is refused.
TEST_F(LoginTest, ApplicationAdoption) {
  const base::Bytes target(200, 0x7A);
  Outcome adopting = Login({.adoption_target = target}, Intent(), /*adopt=*/true);
  ASSERT_EQ(Text(adopting.agent), "ok");
  ASSERT_TRUE(adopting.run.adoption.has_value());
  EXPECT_EQ(adopting.run.adoption->Target, target);
  // The hash the agent reports must belong to the target it reports, so the two cannot drift
  // apart.
  EXPECT_EQ(adopting.run.adoption->TargetSHA256, B(primitives::Sha256(target)));

  // A login that needs no adoption still accepts a committed message that names one; one that
  // needs it refuses a committed message without.
  EXPECT_EQ(Text(Login({.adoption_target = target}, Intent()).agent), "ok");
  EXPECT_EQ(Text(Login({}, Intent(), /*adopt=*/true).agent),
            "committed Application adoption binding rejected");
}

TEST_F(LoginTest, ResumingTheChannelSlotRaisesItsGeneration) {
  Outcome first = Login({}, Intent());
  ASSERT_EQ(Text(first.agent), "ok");
  // Both hints are taken from the first offer, since a slot hint without its attachment is
  // refused.
  LoginIntentBody resume = Intent();
  resume.AttachmentHint = first.run.offer.Body.AttachmentID;
  resume.ChannelSlotHint = first.run.offer.Body.ChannelSlotID;
  Outcome second = Login({}, resume);
  ASSERT_EQ(Text(second.agent), "ok");
  // The generation goes from 1 to 2 while the slot keeps its ID, so the two connections on one
  // slot can be told apart.
  EXPECT_EQ(second.run.offer.Body.ChannelGeneration, 2u);
  EXPECT_EQ(B(second.run.offer.Body.ChannelSlotID), B(first.run.offer.Body.ChannelSlotID));
}

TEST_F(LoginTest, AnotherCredentialFailsInsideOpaque) {
  // Only the agent's copy changes; the Companion still holds the record of the enrolled
  // credential, so the mismatch shows up in the key exchange and not in a check of the offer.
  enrolled_.credential = base::Bytes(32, 0x11);
  Outcome r = Login({}, Intent());
  // The ASSERT matters: the next line reads the error, which exists only on failure.
  ASSERT_FALSE(r.agent.has_value());
  EXPECT_TRUE(base::Is(r.agent.error(), opaque::ErrAuthentication)) << r.agent.error().Message();
  // The Companion fails as well, because the agent stops and shuts its end instead of sending its
  // next message.
  EXPECT_FALSE(r.companion.has_value());
}

// Each case makes the Companion break one rule and names the agent's exact error, which also shows
// at which message the login stops.
TEST_F(LoginTest, CompanionMessagesThatBreakARuleAreRefused) {
  using companionlogin::LoginOutgoing;
  struct Case {
    const char* name;
    companionlogin::LoginOptions options;
    const char* error;
  };
  // Builds a hook that flips the lowest bit in the last byte of one kind of outgoing message and
  // leaves the others alone.
  const auto flip_last = [](LoginOutgoing target) {
    return [target](LoginOutgoing where, base::Bytes& m) {
      if (where == target) m.back() ^= 1;
    };
  };
  // The edit_ hooks change a field of a message, the tamper hooks change its bytes. The case of
  // another consent passes the offer stage, where any 32-byte hash is well-formed, and is refused
  // only once the ready message is checked.
  Case cases[] = {
      {"offer body changed after signing",
       {.tamper = flip_last(LoginOutgoing::kOfferBody)},
       "login offer signature or body rejected"},
      {"offer of another intent",
       {.edit_offer = [](companionlogin::Offer& o) { o.LoginIntentID.Mutable()[0] ^= 1; }},
       "login offer signature or body rejected"},
      {"bind of the wrong kind",
       {.tamper =
            [](LoginOutgoing where, base::Bytes& m) {
              // The hook is called for other messages too, and those must pass untouched.
              if (where != LoginOutgoing::kCompanionBind) return;
              const std::string kind = "companion_login_bind";
              // Changing one letter in place keeps the length, so the message still decodes and
              // only its kind is wrong.
              auto at = std::search(m.begin(), m.end(), kind.begin(), kind.end());
              *at = 'C';
            }},
       "login PoP bind rejected"},
      {"bind signature",
       {.tamper = flip_last(LoginOutgoing::kCompanionBind)},
       "login PoP signature rejected"},
      {"recovery status without its fields",
       {.edit_reconciliation = [](companionlogin::Reconciliation& r) { r.Status = 1; }},
       "reconciliation body rejected"},
      {"reconciliation MAC",
       {.tamper = flip_last(LoginOutgoing::kReconciliation)},
       "reconciliation MAC rejected"},
      {"ready names another consent",
       {.edit_offer =
            [](companionlogin::Offer& o) { o.ConsentRecordHash = base::Bytes(32, 0xCC); }},
       "companion login ready rejected"},
      {"ready MAC", {.tamper = flip_last(LoginOutgoing::kReady)}, "companion login ready rejected"},
      {"committed generation one more than offered",
       {.edit_committed = [](companionlogin::Committed& c) { c.ChannelGeneration += 1; }},
       "committed body rejected"},
      {"committed MAC", {.tamper = flip_last(LoginOutgoing::kCommitted)}, "committed MAC rejected"},
  };
  for (Case& c : cases) {
    // The options are moved out of the case, which is why the table is not const. Only the agent's
    // result is compared, as it is the side that refuses.
    EXPECT_EQ(Text(Login(std::move(c.options), Intent()).agent), c.error) << c.name;
  }
}

// These intents are well-formed and signed by the agent, so they leave its side normally; it is
// the Companion that cannot match them to its clock or to what it holds.
TEST_F(LoginTest, TheCompanionRefusesAnIntentItCannotPlace) {
  const std::pair<const char*, std::function<void(LoginIntentBody&)>> cases[] = {
      {"unknown login handle", [](auto& i) { i.LoginHandle = base::Bytes(32, 0); }},
      {"expired",
       [](auto& i) {
         // A lifetime of 119999 ms is within the limit, so the intent is valid in form; it merely
         // ended one millisecond before the Companion's time.
         i.IssuedAtMS = kNowMS - 120000;
         i.ExpiresAtMS = kNowMS - 1;
       }},
      {"unknown attachment", [](auto& i) { i.AttachmentHint = base::Bytes(32, 3); }},
  };
  for (const auto& [name, edit] : cases) {
    LoginIntentBody intent = Intent();
    edit(intent);
    Outcome r = Login({}, intent);
    EXPECT_EQ(Text(r.companion), "test companion: login intent rejected") << name;
    // The Companion sends no refusal. It shuts its end, and the agent finds the end of the stream
    // where the header of the offer's frame should be.
    EXPECT_EQ(Text(r.agent), "protocol frame header unavailable") << name;
  }
}

}  // namespace
}  // namespace csplogin
