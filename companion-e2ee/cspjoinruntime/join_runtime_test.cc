// The join runs over a socket pair against the test Companion: the frame order, the step texts,
// the deadline, and the acceptance of the offer committed exactly once under the caller's
// authority, also when the connection fails at any step.

#include "companion-e2ee/cspjoinruntime/join_runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/test_companion.h"

namespace cspjoinruntime {
namespace {

using cspjoinflow::testing::AtMS;
using cspjoinflow::testing::kNowMS;
using namespace std::chrono_literals;
using Crossing = FakeConnection::Crossing;
using testing::kGrant;
using testing::Text;

// Texts copied from the runtime's definition, so that a slip made on both sides still fails.
struct Texts {
  // Both tables below fill these fields by position, so a field added or moved here has to move in
  // both. StepTexts picks one through a pointer to member, which lets one case name a step for
  // either kind of join.
  const char *configuration, *intent, *authentication, *offer, *noise, *pop, *confirmation, *review;
};
constexpr Texts kJoin{
    "Agent join runtime configuration rejected",  "Agent join intent transport failed",
    "Agent join Companion authentication failed", "Agent join offer transport failed",
    "Agent join Noise transport failed",          "Agent join PoP transport failed",
    "Agent join confirmation transport failed",   "Agent security-code review rejected"};
constexpr Texts kReconcile{"Agent reconciliation Join configuration rejected",
                           "Agent reconciliation Join intent transport failed",
                           "Agent reconciliation Join Companion authentication failed",
                           "Agent reconciliation Join offer transport failed",
                           "Agent reconciliation Join Noise transport failed",
                           "Agent reconciliation Join PoP transport failed",
                           "Agent reconciliation Join confirmation transport failed",
                           "Agent reconciliation security-code review rejected"};

// One run of either kind: the agent's client and connection, and the test Companion serving the
// other end of a socket pair on its own thread.
class JoinRun {
 public:
  // An empty mode takes the one that fits the kind of run. Passing a mode lets a test put an
  // ENROLL client through the reconciliation entry point, or the reverse.
  explicit JoinRun(bool reconciliation = false, companion::JoinOptions options = {},
                   std::string_view mode = {})
      : reconciliation_(reconciliation), peer_(companion::CompanionIdentity{}, companion_random_) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    connection_ = std::make_unique<FakeConnection>(fds_[0]);
    // Set after the caller's options arrive, so a now_ms passed in is overwritten and the
    // Companion shares the fixed clock that config_.Now gives the agent.
    options.now_ms = kNowMS;
    join_ = peer_.BeginJoin(std::move(options));
    if (mode.empty()) mode = reconciliation ? "RECONCILE_PREPARED" : "ENROLL";
    client_ = std::move(*cspjoinflow::NewClient(cspjoinflow::testing::Config(mode, &random_)));

    // The config holds a plain pointer, and client_ keeps the ownership. The client therefore
    // outlives the run, and tests can read its state after Go.
    config_.Client = client_.get();
    config_.RequestedGrantDigest = kGrant;
    config_.Now = [] { return AtMS(kNowMS); };
    // The default authenticator accepts whatever offer arrives: it ignores its arguments and
    // answers with the binding of this run's own Companion. Its effect calls apply at once, on the
    // calling thread.
    config_.AuthenticateOffer = [this](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
      return NewAuthenticatedBinding(cspjoinflow::testing::CompanionBinding(peer_),
                                     [this](const AuthorityApply& apply) {
                                       base::Status st = apply(AtMS(kNowMS));
                                       // Only a successful apply counts, so applied() is the
                                       // number of acceptances that took effect, not the number of
                                       // attempts.
                                       if (st) ++applied_;
                                       return st;
                                     });
    };
    // The default reviewer types back the code it was shown. It also notes what the agent had
    // written by that moment, which is how a test can tell what was sent before the review.
    config_.Compare = [this](const cspjoinflow::ClientOffer& offer, const std::string& sas) {
      compared_offer_ = offer;
      kinds_at_review_ = connection_->WrittenKinds();
      return base::Result<CodeReview>(CodeReview{sas, "typed-by-user"});
    };
  }
  // The shutdown comes first because the Companion's thread may be blocked reading. It then sees
  // the end of the stream and can be joined. The descriptors are closed last, since that thread
  // uses fds_[1] until it ends.
  ~JoinRun() {
    ::shutdown(fds_[0], SHUT_RDWR);
    // After Go the thread is already joined and this is skipped. It matters for a run that was
    // served but never got as far as the join in Go.
    if (companion_.joinable()) companion_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  AgentJoinConfig& config() { return config_; }
  FakeConnection& connection() { return *connection_; }
  cspjoinflow::Client& client() { return *client_; }
  companion::CompanionJoin& companion() { return *join_; }
  int applied() const { return applied_; }
  int companion_fd() const { return fds_[1]; }
  const std::vector<uint8_t>& kinds_at_review() const { return kinds_at_review_; }
  const cspjoinflow::ClientOffer& compared_offer() const { return compared_offer_; }

  // Serves the join, or with `peer` something else, on the Companion's end.
  void Serve(std::function<base::Status(companion::CompanionJoin&, base::Reader&, base::Writer&)>
                 peer = nullptr) {
    // The function is captured by copy because the parameter is gone once Serve returns, while the
    // thread still runs it.
    companion_ = std::thread([this, peer] {
      base::FdReader reader(fds_[1]);
      base::FdWriter writer(fds_[1]);
      companion_status_ =
          peer ? peer(*join_, reader, writer) : companion::ServeJoin(*join_, reader, writer);
      // The agent never waits for a Companion that gave up.
      if (!companion_status_) ::shutdown(fds_[1], SHUT_WR);
    });
  }

  // Starts the ordinary Companion unless the test has already called Serve with another one. The
  // thread is joined before returning, so companion_status() and the Companion's state can then be
  // read without a lock.
  base::Result<cspjoinflow::EnrollmentContext> Go() {
    if (!companion_.joinable()) Serve();
    auto result = reconciliation_ ? RunAgentReconciliationJoin(connection_.get(), config_)
                                  : RunAgentJoin(connection_.get(), config_);
    // A failed agent sends nothing more, and the Companion may still wait for its next frame.
    // Without this shutdown the join below could hang. After a success the socket stays open, so a
    // test can go on using it.
    if (!result) ::shutdown(fds_[0], SHUT_RDWR);
    companion_.join();
    return result;
  }
  const base::Status& companion_status() const { return companion_status_; }

 private:
  bool reconciliation_;
  // Index 0 is the agent's end and index 1 the Companion's.
  int fds_[2] = {-1, -1};
  // Members are built in this order and destroyed in reverse. Both random sources stand before
  // peer_ and client_, which are handed them, so they exist when those are built and outlast them.
  base::FakeRandom random_{7};
  base::FakeRandom companion_random_{8};
  companion::TestCompanion peer_;
  std::unique_ptr<companion::CompanionJoin> join_;
  std::unique_ptr<cspjoinflow::Client> client_;
  std::unique_ptr<FakeConnection> connection_;
  AgentJoinConfig config_;
  std::thread companion_;
  base::Status companion_status_ = base::Ok();
  int applied_ = 0;
  std::vector<uint8_t> kinds_at_review_;
  cspjoinflow::ClientOffer compared_offer_;
};

// Exactly two deadline calls, the second with the zero time: the deadline was set once and then
// taken away. A run that set it and stopped without clearing it would leave one entry and fail
// here.
bool Cleared(const FakeConnection& c) {
  return c.deadlines().size() == 2 && c.deadlines().back() == continuous::WallTime();
}

TEST(AgentJoinRuntime, FramesInOrderAndATransportBothWays) {
  JoinRun run;
  // The runtime reads the system clock itself at some moment during Go, so the deadline can only
  // be checked as a range between two readings taken around the run.
  const continuous::WallTime before = continuous::SystemWallClock().Now();
  auto context = run.Go();
  const continuous::WallTime after = continuous::SystemWallClock().Now();
  ASSERT_EQ(Text(context), "ok");
  ASSERT_EQ(Text(run.companion_status()), "ok");
  EXPECT_TRUE(run.companion().Confirmed());

  const std::vector<Crossing>& log = run.connection().log();
  // Five frames go out and four come in. An assertion rather than an expectation, because the loop
  // below indexes the order table with the log's size.
  ASSERT_EQ(log.size(), 9u);
  // The first value is true for a frame from the agent. The kind alone doesn't tell the last five
  // apart, as all are 0x20, so the alternating direction is what pins their order.
  const std::pair<bool, uint8_t> order[] = {{true, 0x01},  {false, 0x02}, {true, 0x10},
                                            {false, 0x11}, {true, 0x20},  {false, 0x20},
                                            {true, 0x20},  {false, 0x20}, {true, 0x20}};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].out, order[i].first) << i;
    EXPECT_EQ(log[i].kind, order[i].second) << i;
  }
  // Entry 2 is message 1 and entry 3 is message 2. StepTexts sends message 2 with 47 bytes, one
  // fewer than here, and expects the reader to refuse it.
  EXPECT_EQ(log[2].length, 32u);
  EXPECT_EQ(log[3].length, 48u);
  // The code is shown only after the acknowledgement went out.
  EXPECT_EQ(run.kinds_at_review(), (std::vector<uint8_t>{0x01, 0x10, 0x20, 0x20, 0x20}));
  // What the reviewer was shown is the same offer that the enrolment goes on with.
  EXPECT_EQ(run.compared_offer(), context->Offer);
  EXPECT_EQ(run.applied(), 1);
  EXPECT_EQ(run.client().State(), cspjoinflow::kOpaqueEnrolling);

  // Asserted because the next line reads the first deadline, which exists only if the list isn't
  // empty.
  ASSERT_TRUE(Cleared(run.connection()));
  const continuous::WallTime deadline = run.connection().deadlines()[0];
  // If Go took 2 s, the deadline lies somewhere in the 2 s window that begins 300 s after
  // `before`.
  EXPECT_GE(deadline, before + 300s);
  EXPECT_LE(deadline, after + 300s);
  // The default lifetime: 300 s from the given clock.
  EXPECT_EQ(run.companion().Intent().IssuedAtMS, kNowMS);
  // 300 s in milliseconds, counted from the config's clock and not from the system clock that
  // dates the connection's deadline.
  EXPECT_EQ(run.companion().Intent().ExpiresAtMS, kNowMS + 300000);

  // Enrolment data over the same connection, sealed under the handed-out transport.
  auto sealed = context->Transport->Encrypt(base::AsBytes("request"), context->T0);
  // The serving thread has ended, so the test now plays both ends on one thread. Each small frame
  // waits in the socket's buffer until the read that follows it.
  ASSERT_TRUE(cspwire::WriteFrame(&run.connection(), 0x20, *sealed));
  base::FdReader companion_reader(run.companion_fd());
  auto frame = cspwire::ReadExpectedFrame(&companion_reader, 0x20);
  ASSERT_EQ(Text(frame), "ok");
  auto opened = run.companion().Open(frame->Payload);
  ASSERT_EQ(Text(opened), "ok");
  EXPECT_EQ(base::AsText(*opened), "request");
  base::FdWriter companion_writer(run.companion_fd());
  ASSERT_TRUE(cspwire::WriteFrame(&companion_writer, 0x20,
                                  *run.companion().Seal(base::AsBytes("response"))));
  // The way back is checked as well: a transport with its two directions swapped or out of step
  // would fail on one of the two messages.
  auto reply = cspwire::ReadExpectedFrame(&run.connection(), 0x20);
  ASSERT_EQ(Text(reply), "ok");
  auto plain = context->Transport->Decrypt(reply->Payload, context->T0);
  ASSERT_EQ(Text(plain), "ok");
  EXPECT_EQ(base::AsText(*plain), "response");
}

TEST(AgentJoinRuntime, ReconciliationJoinAndTheWrongMode) {
  JoinRun reconcile(/*reconciliation=*/true);
  auto context = reconcile.Go();
  ASSERT_EQ(Text(context), "ok");
  EXPECT_EQ(context->Offer.Mode, "RECONCILE_PREPARED");
  EXPECT_EQ(reconcile.client().State(), cspjoinflow::kReconcilingPrepared);

  // The take's own text comes back, and the client keeps its transport for its owner to close.
  JoinRun enroll_client(/*reconciliation=*/true, {}, "ENROLL");
  EXPECT_EQ(Text(enroll_client.Go()), "join reconciliation context unavailable");
  // The state shows how late the mismatch is found: the whole join ran and the code was confirmed
  // before the context was asked for.
  EXPECT_EQ(enroll_client.client().State(), cspjoinflow::kSASConfirmed);
  JoinRun reconcile_client(/*reconciliation=*/false, {}, "RECONCILE_PREPARED");
  EXPECT_EQ(Text(reconcile_client.Go()), "join enrollment context unavailable");
  // A failure after the last frame clears the deadline too.
  EXPECT_TRUE(Cleared(reconcile_client.connection()));
}

TEST(AgentJoinRuntime, StepTexts) {
  struct Case {
    const char* name;
    // The run's fixed text, or else this text (a reader's, the connection's or a callback's own).
    const char* Texts::*step;
    const char* own;
    // `edit` changes a config that already has working defaults, so each case breaks one thing.
    // `peer` has to work on the options before the run is built, because the constructor hands
    // them to the Companion.
    std::function<void(AgentJoinConfig&)> edit;
    std::function<void(companion::JoinOptions&)> peer;
    // Nothing but frames of the wrong kind or length come back.
    std::function<base::Status(companion::CompanionJoin&, base::Reader&, base::Writer&)> serve;
    // Message 1 may leave only after the offer has been accepted, so this tells the cases that
    // stop before that point from those that stop after it.
    bool message1_written;
  };
  // Flips the lowest bit of the middle byte of one chosen message, byte 24 of 48 for instance. The
  // length stays right, so the frame reader lets it through and the step's own check has to catch
  // it.
  auto tamper = [](companion::Outgoing where) {
    return [where](companion::JoinOptions& o) {
      o.tamper = [where](companion::Outgoing at, base::Bytes& m) {
        if (at == where) m[m.size() / 2] ^= 1;
      };
    };
  };
  auto reply = [](uint8_t kind, size_t length) {
    return [=](companion::CompanionJoin&, base::Reader& r, base::Writer& w) -> base::Status {
      TW_RETURN_IF_ERROR(cspwire::ReadExpectedFrame(&r, 0x01));
      // Builds the header by hand so that a frame the agent should refuse can be sent. The length
      // goes high byte first: 8193 becomes 0x20, 0x01, and 48 becomes 0, 48.
      base::Bytes frame = {kind, 0, 0, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length)};
      // The filler only makes the payload as long as the header says. The agent is expected to
      // refuse the frame for its kind or length, not for what is in it.
      frame.resize(5 + length, 0x5A);
      base::IoResult written = w.Write(frame);
      if (written.err) return base::Fail(*written.err);
      return base::Ok();
    };
  };
  // The Companion answers message 1 with a frame of kind 0x11 one byte short.
  auto short_message2 = [](companion::CompanionJoin& join, base::Reader& r,
                           base::Writer& w) -> base::Status {
    // The real Companion join is used up to message 2, so the agent reaches that step with a valid
    // offer behind it.
    TW_ASSIGN_OR_RETURN(cspwire::Frame intent, cspwire::ReadExpectedFrame(&r, 0x01));
    TW_ASSIGN_OR_RETURN(base::Bytes offer, join.AcceptIntent(intent.Payload));
    TW_RETURN_IF_ERROR(cspwire::WriteFrame(&w, 0x02, offer));
    TW_ASSIGN_OR_RETURN(cspwire::Frame message1, cspwire::ReadExpectedFrame(&r, 0x10));
    TW_ASSIGN_OR_RETURN(base::Bytes message2, join.AcceptMessage1(message1.Payload));
    // The header says 47 and 47 bytes follow, so the frame is consistent in itself and only the
    // expected length can rule it out.
    base::Bytes frame = {0x11, 0, 0, 0, 47};
    frame.insert(frame.end(), message2.begin(), message2.end() - 1);
    if (base::IoResult written = w.Write(frame); written.err) return base::Fail(*written.err);
    return base::Ok();
  };
  // Each row gives either a step's fixed text or a text of its own, never both. A lifetime out of
  // range is reported as an intent failure, unlike the missing callbacks, which count as
  // configuration.
  const Case cases[] = {
      {"no comparison", &Texts::configuration, nullptr,
       [](AgentJoinConfig& c) { c.Compare = nullptr; }, nullptr, nullptr, false},
      {"no authenticator", &Texts::configuration, nullptr,
       [](AgentJoinConfig& c) { c.AuthenticateOffer = nullptr; }, nullptr, nullptr, false},
      {"no client", &Texts::configuration, nullptr, [](AgentJoinConfig& c) { c.Client = nullptr; },
       nullptr, nullptr, false},
      {"a zero grant", &Texts::configuration, nullptr,
       [](AgentJoinConfig& c) { c.RequestedGrantDigest = {}; }, nullptr, nullptr, false},
      {"a negative lifetime", &Texts::intent, nullptr, [](AgentJoinConfig& c) { c.Lifetime = -1s; },
       nullptr, nullptr, false},
      {"a lifetime of 301 s", &Texts::intent, nullptr,
       [](AgentJoinConfig& c) { c.Lifetime = 301s; }, nullptr, nullptr, false},
      {"the authenticator fails", nullptr, "lookup failed",
       [](AgentJoinConfig& c) {
         // The callback's own text must come back here, not the fixed authentication text.
         c.AuthenticateOffer = [](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
           return base::Result<AuthenticatedBinding>(base::Fail("lookup failed"));
         };
       },
       nullptr, nullptr, false},
      {"a binding without an effect", &Texts::authentication, nullptr,
       [](AgentJoinConfig& c) {
         // The callback succeeds but hands over a default binding, whose valid() is false. That is
         // the case the fixed authentication text stands for.
         c.AuthenticateOffer = [](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
           return base::Result<AuthenticatedBinding>(AuthenticatedBinding());
         };
       },
       nullptr, nullptr, false},
      {"an effect that fails", &Texts::offer, nullptr,
       [](AgentJoinConfig& c) {
         // Copied before the assignment replaces it, and captured by value, because the new
         // callback runs long after this edit has returned.
         auto inner = c.AuthenticateOffer;
         c.AuthenticateOffer = [inner](base::ByteSpan i, base::ByteSpan o, continuous::WallTime t) {
           auto b = inner(i, o, t);
           return NewAuthenticatedBinding(b->Binding(), [](const AuthorityApply& apply) {
             (void)apply(AtMS(kNowMS));
             // Apply has already gone through, yet the effect's error still ends the run: message
             // 1 isn't written. The caller sees the offer step's text, not this one.
             return base::Status(base::Fail("authority closed"));
           });
         };
       },
       nullptr, nullptr, false},
      {"an authenticated binding of another Companion", &Texts::offer, nullptr,
       [](AgentJoinConfig& c) {
         auto inner = c.AuthenticateOffer;
         c.AuthenticateOffer = [inner](base::ByteSpan i, base::ByteSpan o, continuous::WallTime t) {
           auto b = inner(i, o, t);
           cspidentity::Binding other = b->Binding();
           // Only the generation differs, which is still enough for NewAuthenticatedBinding to
           // accept. The refusal comes later, when the binding is applied to the offer.
           other.Generation = 9;
           return NewAuthenticatedBinding(
               other, [](const AuthorityApply& apply) { return apply(AtMS(kNowMS)); });
         };
       },
       nullptr, nullptr, false},
      {"a changed message 2", &Texts::noise, nullptr, nullptr,
       tamper(companion::Outgoing::kMessage2), nullptr, true},
      {"a changed Companion bind", &Texts::pop, nullptr, nullptr,
       tamper(companion::Outgoing::kCompanionBind), nullptr, true},
      {"a changed Companion ready", &Texts::confirmation, nullptr, nullptr,
       tamper(companion::Outgoing::kCompanionReady), nullptr, true},
      {"a comparison that fails", nullptr, "user cancelled",
       [](AgentJoinConfig& c) {
         c.Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
           return base::Result<CodeReview>(base::Fail("user cancelled"));
         };
       },
       nullptr, nullptr, true},
      {"a code typed wrong", &Texts::review, nullptr,
       [](AgentJoinConfig& c) {
         c.Compare = [](const cspjoinflow::ClientOffer&, const std::string& sas) {
           std::string typed = sas;
           // Always gives a different first character: 'A' turns into 'B', and anything else into
           // 'A'.
           typed[0] = typed[0] == 'A' ? 'B' : 'A';
           return base::Result<CodeReview>(CodeReview{typed, "typed-by-user"});
         };
       },
       nullptr, nullptr, true},
      {"an offer answered by a frame of kind 0x11", nullptr, "unexpected protocol frame", nullptr,
       nullptr, reply(0x11, 48), false},
      {"an offer of 8193 bytes", nullptr, "unexpected protocol frame", nullptr, nullptr,
       reply(0x02, 8193), false},
      {"a Noise message 2 of 47 bytes", nullptr, "unexpected protocol frame", nullptr, nullptr,
       short_message2, true},
  };
  for (const bool reconciliation : {false, true}) {
    const Texts& texts = reconciliation ? kReconcile : kJoin;
    for (const Case& c : cases) {
      companion::JoinOptions options;
      if (c.peer) c.peer(options);
      JoinRun run(reconciliation, std::move(options));
      if (c.edit) c.edit(run.config());
      // Has to come before Go, which would otherwise start the ordinary Companion.
      if (c.serve) run.Serve(c.serve);
      auto result = run.Go();
      const std::string want = c.step != nullptr ? texts.*(c.step) : c.own;
      EXPECT_EQ(Text(result), want) << c.name;
      const std::vector<uint8_t> kinds = run.connection().WrittenKinds();
      // Message 1 is the agent's second frame, right after the intent, so one entry of the list is
      // enough to check.
      const bool message1 = kinds.size() >= 2 && kinds[1] == 0x10;
      EXPECT_EQ(message1, c.message1_written) << c.name;
      // A rejected configuration is found before the connection is touched, so there is no
      // deadline to clear. Every other case sets one and has to clear it.
      if (c.step == &Texts::configuration) {
        EXPECT_TRUE(run.connection().deadlines().empty()) << c.name;
        EXPECT_TRUE(kinds.empty()) << c.name;
      } else {
        EXPECT_TRUE(Cleared(run.connection())) << c.name;
      }
    }
  }

  // A display-only review that carries a code refuses without touching the client.
  JoinRun displayed;
  displayed.config().Compare = [](const cspjoinflow::ClientOffer&, const std::string& sas) {
    return base::Result<CodeReview>(CodeReview{sas, "displayed_without_human_comparison"});
  };
  EXPECT_EQ(Text(displayed.Go()), "Agent security-code review rejected");
  EXPECT_EQ(displayed.client().State(), cspjoinflow::kAwaitingIndependentSAS);
  JoinRun acknowledged;
  acknowledged.config().Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
    return base::Result<CodeReview>(CodeReview{"", "displayed_without_human_comparison"});
  };
  EXPECT_EQ(Text(acknowledged.Go()), "ok");
  EXPECT_EQ(acknowledged.client().ComparisonMechanism(), "");

  // The callbacks' errors come back as the very values they returned, so that a caller still
  // recognises its own refusal.
  static const base::Error& kLate = base::Sentinel("confirmation came too late");
  static const base::Error& kBlocked = base::Sentinel("Connection blocked: no Registry time");
  JoinRun late;
  late.config().Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
    return base::Result<CodeReview>(base::Fail(kLate));
  };
  auto late_result = late.Go();
  ASSERT_FALSE(late_result);
  EXPECT_TRUE(base::Is(late_result.error(), kLate));
  JoinRun blocked;
  blocked.config().AuthenticateOffer = [](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
    return base::Result<AuthenticatedBinding>(base::Fail(kBlocked));
  };
  auto blocked_result = blocked.Go();
  ASSERT_FALSE(blocked_result);
  EXPECT_TRUE(base::Is(blocked_result.error(), kBlocked));

  // A connection that refuses the deadline: its own error, and nothing is sent.
  JoinRun refused;
  refused.connection().RefuseDeadline();
  EXPECT_EQ(Text(refused.Go()), "fake connection: deadline refused");
  EXPECT_TRUE(refused.connection().WrittenKinds().empty());
}

// The connection fails at every step in turn, as a deadline that passes or a peer that goes away
// would end it: the run stops with that step's text or the reader's own, the deadline is cleared,
// and the acceptance of the offer has been committed exactly once if and only if the offer was
// read.
TEST(AgentJoinRuntime, FailureAtEveryStep) {
  struct Case {
    // Counts reads and writes together, in the order of the log in the first test: 1 writes the
    // intent, 2 reads the offer, 3 writes message 1, and so on.
    int step;
    const char* text;
    int applied;
  };
  // Odd steps are writes and give the step's text; even ones are reads and give the reader's. From
  // step 3 on the offer has been read and applied, even if message 1 then fails to leave. Step 10
  // lies past the ninth and last crossing, so nothing fails.
  const Case cases[] = {
      {1, "Agent join intent transport failed", 0},       {2, "protocol frame header truncated", 0},
      {3, "Agent join offer transport failed", 1},        {4, "protocol frame header truncated", 1},
      {5, "Agent join Noise transport failed", 1},        {6, "protocol frame header truncated", 1},
      {7, "Agent join PoP transport failed", 1},          {8, "protocol frame header truncated", 1},
      {9, "Agent join confirmation transport failed", 1}, {10, "ok", 1},
  };
  for (const Case& c : cases) {
    JoinRun run;
    run.connection().FailAtStep(c.step);
    EXPECT_EQ(Text(run.Go()), c.text) << "step " << c.step;
    EXPECT_EQ(run.applied(), c.applied) << "step " << c.step;
    EXPECT_TRUE(Cleared(run.connection())) << "step " << c.step;
    const std::vector<uint8_t> kinds = run.connection().WrittenKinds();
    // Message 1 is the third crossing. When that write itself fails it isn't recorded, hence more
    // than 3 and not 3 or more.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0x10), c.step > 3 ? 1 : 0) << c.step;
  }
}

TEST(AgentJoinRuntime, Deadlines) {
  struct Case {
    std::chrono::nanoseconds timeout, used;
  };
  // Zero, negative and anything above 300 s all end up as 300 s. A value within the range is kept
  // as it is, down to 1 ns.
  const Case cases[] = {
      {0s, 300s}, {-1s, 300s}, {301s, 300s}, {10min, 300s}, {1ns, 1ns}, {300s, 300s},
  };
  for (const Case& c : cases) {
    JoinRun run;
    run.config().Timeout = c.timeout;
    const continuous::WallTime before = continuous::SystemWallClock().Now();
    ASSERT_EQ(Text(run.Go()), "ok");
    const continuous::WallTime after = continuous::SystemWallClock().Now();
    ASSERT_TRUE(Cleared(run.connection())) << c.timeout.count();
    EXPECT_GE(run.connection().deadlines()[0], before + c.used) << c.timeout.count();
    EXPECT_LE(run.connection().deadlines()[0], after + c.used) << c.timeout.count();
  }
  // The clock that dates the intent does not move the connection's deadline.
  JoinRun run;
  run.config().Now = [] { return AtMS(kNowMS); };
  ASSERT_EQ(Text(run.Go()), "ok");
  // A deadline counted from the config's clock would be kNowMS + 300 s, far short of this bound.
  // Passing therefore needs the system clock.
  EXPECT_GT(run.connection().deadlines()[0], AtMS(kNowMS) + 24h);
}

// A one-shot latch for the effects that run apply on another thread.
class Latch {
 public:
  // The flag is set under the lock, so a waiter can't miss the wake-up between its check and its
  // sleep. It never closes again.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The condition covers a wake-up without cause, and an Open that came before the Wait.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(AgentJoinRuntime, AuthorityEffectRunsApplyExactlyOnce) {
  struct Case {
    const char* name;
    std::function<base::Status(const AuthorityApply&)> effect;
    // `applies` counts how often the inner apply really ran, which differs from how often the
    // effect called the wrapper.
    int applies;
    const char* text;
  };
  const continuous::WallTime t = AtMS(kNowMS);
  const Case cases[] = {
      {"once", [&](const AuthorityApply& a) { return a(t); }, 1, "ok"},
      {"never", [](const AuthorityApply&) { return base::Status(base::Ok()); }, 0,
       "join authority effect not committed exactly once"},
      {"twice",
       [&](const AuthorityApply& a) {
         (void)a(t);
         // The wrapper refuses the second call without running apply, so the count stays at 1. The
         // effect as a whole still fails, although it returns ok itself.
         base::Status second = a(t);
         EXPECT_EQ(Text(second), "join authority effect repeated");
         return base::Status(base::Ok());
       },
       1, "join authority effect not committed exactly once"},
      {"its own error wins",
       [&](const AuthorityApply& a) {
         (void)a(t);
         return base::Status(base::Fail("authority lost"));
       },
       1, "authority lost"},
      {"on another thread, joined",
       [&](const AuthorityApply& a) {
         // Written on the other thread and read only after the join, so it needs no lock.
         base::Status st = base::Ok();
         std::thread other([&] { st = a(t); });
         other.join();
         return st;
       },
       1, "ok"},
  };
  for (const Case& c : cases) {
    int applies = 0;
    base::Status st = internal::runAuthorityEffect(c.effect, [&](continuous::WallTime at) {
      EXPECT_EQ(at, t);
      ++applies;
      return base::Status(base::Ok());
    });
    EXPECT_EQ(Text(st), c.text) << c.name;
    EXPECT_EQ(applies, c.applies) << c.name;
  }

  EXPECT_EQ(Text(internal::runAuthorityEffect(
                nullptr, [](continuous::WallTime) { return base::Status(base::Ok()); })),
            "join authority effect unavailable");
  EXPECT_EQ(
      Text(internal::runAuthorityEffect([](const AuthorityApply& a) { return a({}); }, nullptr)),
      "join authority effect unavailable");
  // Apply's own error is the result.
  EXPECT_EQ(Text(internal::runAuthorityEffect(
                [&](const AuthorityApply& a) { return a(t); },
                [](continuous::WallTime) { return base::Status(base::Fail("offer refused")); })),
            "offer refused");
}

TEST(AgentJoinRuntime, AuthorityEffectWaitsForApplyOnAnotherThread) {
  // The effect returns while apply still runs on the other thread: the run waits for it and
  // reports its outcome.
  Latch effect_returning, apply_started;
  std::atomic<bool> apply_finished{false};
  std::thread other;
  base::Status st = internal::runAuthorityEffect(
      [&](const AuthorityApply& a) {
        // The wrapper is captured by copy, since the effect's parameter is no longer there for the
        // thread once the effect has returned. Its result is dropped, so the run must learn the
        // outcome without the effect's help.
        other = std::thread([&, a] { (void)a(AtMS(kNowMS)); });
        // The two latches force the overlap: the effect can't return before apply has begun, and
        // apply can't finish before the effect is about to return.
        apply_started.Wait();
        effect_returning.Open();
        return base::Status(base::Ok());
      },
      [&](continuous::WallTime) {
        apply_started.Open();
        effect_returning.Wait();
        apply_finished = true;
        return base::Status(base::Fail("offer refused late"));
      });
  // Checked straight after the call and before the join below, so it holds only if the run itself
  // waited.
  EXPECT_TRUE(apply_finished);
  EXPECT_EQ(Text(st), "offer refused late");
  // Apply is done, but the thread may still be on its way out. It has to be joined before its
  // std::thread and the latches it used are destroyed.
  other.join();
}

TEST(AgentJoinRuntime, AuthorityEffectCalledAfterItReturned) {
  AuthorityApply kept;
  int applies = 0;
  base::Status st = internal::runAuthorityEffect(
      [&](const AuthorityApply& a) {
        // The copy outlives the effect, which returns without having called it.
        kept = a;
        return base::Status(base::Ok());
      },
      [&](continuous::WallTime) {
        ++applies;
        return base::Status(base::Ok());
      });
  EXPECT_EQ(Text(st), "join authority effect not committed exactly once");
  // The wrapper closes when the effect returns, so even a first call now counts as repeated. The
  // next line tries the same from another thread.
  EXPECT_EQ(Text(kept(AtMS(kNowMS))), "join authority effect repeated");
  std::thread late([&] { EXPECT_EQ(Text(kept(AtMS(kNowMS))), "join authority effect repeated"); });
  late.join();
  EXPECT_EQ(applies, 0);

  // In a run: no message 1 leaves, and the kept wrapper never reaches the client.
  JoinRun run;
  auto inner = run.config().AuthenticateOffer;
  run.config().AuthenticateOffer = [&](base::ByteSpan i, base::ByteSpan o, continuous::WallTime t) {
    auto b = inner(i, o, t);
    return NewAuthenticatedBinding(b->Binding(), [&](const AuthorityApply& a) {
      kept = a;
      return base::Status(base::Ok());
    });
  };
  EXPECT_EQ(Text(run.Go()), "Agent join offer transport failed");
  // Called after the run is over, while the client still exists. The state checked next shows that
  // the offer was never accepted.
  EXPECT_EQ(Text(kept(AtMS(kNowMS))), "join authority effect repeated");
  EXPECT_EQ(run.client().State(), cspjoinflow::kIntentCreated);
  EXPECT_EQ(run.connection().WrittenKinds(), (std::vector<uint8_t>{0x01}));
}

TEST(AgentJoinRuntime, AuthenticatedBindingRules) {
  base::FakeRandom random(3);
  companion::TestCompanion peer(companion::CompanionIdentity{}, random);
  cspidentity::Binding binding = cspjoinflow::testing::CompanionBinding(peer);
  auto effect = [](const AuthorityApply& a) { return a({}); };
  auto made = NewAuthenticatedBinding(binding, effect);
  ASSERT_EQ(Text(made), "ok");
  EXPECT_TRUE(made->valid());
  EXPECT_TRUE(made->Binding().Equal(binding));
  EXPECT_EQ(Text(NewAuthenticatedBinding(binding, nullptr)),
            "authenticated public identity binding rejected");
  // Only the fingerprint differs from the binding accepted above, and the effect is present, so
  // the refusal must come from checking the binding itself.
  cspidentity::Binding broken = binding;
  broken.Fingerprint = base::Bytes(32, 0);
  EXPECT_EQ(Text(NewAuthenticatedBinding(broken, effect)),
            "authenticated public identity binding rejected");
  EXPECT_FALSE(AuthenticatedBinding().valid());
}

}  // namespace
}  // namespace cspjoinruntime
