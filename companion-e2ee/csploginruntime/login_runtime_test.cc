// The login run over a socket pair against the test Companion: the frame order, the step texts,
// the deadline, status 1 and status 2 with the normal retries on fresh connections, and the local
// commit made exactly once, also when the connection fails at any step.

#include "companion-e2ee/csploginruntime/login_runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/csploginflow/test_fixture.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"

namespace csploginruntime {
namespace {

using cspjoinruntime::FakeConnection;
using cspjoinruntime::testing::Text;
using csploginflow::testing::AtMS;
using csploginflow::testing::kNowMS;
using csploginflow::testing::World;
using namespace std::chrono_literals;

// One login over a fresh socket pair, the test Companion serving its end on its own thread. Not
// the shared Wire: the Companion's end stays open after a login that succeeded, for the secure
// frames that follow on the same connection.
class LoginRun {
 public:
  // The agent uses fds_[0] and the Companion fds_[1]. Whatever now_ms the caller put in the
  // options is replaced by kNowMS, so both ends agree on the time.
  LoginRun(World& world, std::unique_ptr<csploginflow::Client> client,
           companionlogin::LoginOptions options = {})
      : client_(std::move(client)) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    connection_ = std::make_unique<FakeConnection>(fds_[0]);
    options.now_ms = kNowMS;
    login_ = world.companion().BeginLogin(std::move(options));
  }
  // The shutdown has to come first: it ends a read in which the Companion's thread may be blocked,
  // and without it the join could wait forever. The descriptors are closed only after the join, so
  // the thread never works on a closed or reused number.
  ~LoginRun() {
    ::shutdown(fds_[0], SHUT_RDWR);
    if (companion_.joinable()) companion_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  FakeConnection& connection() { return *connection_; }
  csploginflow::Client& client() { return *client_; }
  companionlogin::CompanionLogin& companion() { return *login_; }
  int companion_fd() const { return fds_[1]; }
  const base::Status& companion_status() const { return companion_status_; }

  // Call this at most once before Go, since assigning to a std::thread that is still joinable
  // terminates the process.
  void Serve(std::function<base::Status(base::Reader&, base::Writer&)> peer = nullptr) {
    companion_ = std::thread([this, peer] {
      base::FdReader reader(fds_[1]);
      base::FdWriter writer(fds_[1]);
      companion_status_ = peer ? peer(reader, writer)
                               : companionlogin::ServeLogin(*login_, reader, writer);
      // After a failure the agent sees end of stream instead of waiting for a frame that will not
      // come. After a success the end stays open for secure frames.
      if (!companion_status_) ::shutdown(fds_[1], SHUT_WR);
    });
  }

  base::Result<std::unique_ptr<csplogin::SecureChannel>> Go(
      std::chrono::nanoseconds timeout = 0s,
      std::function<continuous::WallTime()> now = [] { return AtMS(kNowMS); }) {
    // A test that needs its own peer has called Serve already; otherwise the regular Companion is
    // started here.
    if (!companion_.joinable()) Serve();
    auto result = RunAgent(connection_.get(), client_.get(), timeout, now);
    // A failed run may leave the Companion waiting for the agent's next frame. Shutting the
    // agent's end down releases it, so this must precede the join.
    if (!result) ::shutdown(fds_[0], SHUT_RDWR);
    // The join also makes companion_status_ readable without a lock, as the thread that writes it
    // has ended.
    companion_.join();
    return result;
  }

  // The intent the run sent, as the Companion reads it.
  companionlogin::Intent SentIntent() const {
    // The agent speaks first, so frame 0 is the intent. Its payload is an envelope whose Body
    // holds the intent, hence the two decoding steps.
    const auto frames = connection_->WrittenFrames();
    cspwire::Envelope envelope;
    companionlogin::Intent intent;
    EXPECT_FALSE(frames.empty());
    EXPECT_TRUE(cspwire::UnmarshalExact(frames.at(0).Payload, envelope));
    EXPECT_TRUE(cspwire::UnmarshalExact(envelope.Body, intent));
    return intent;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<csploginflow::Client> client_;
  std::unique_ptr<FakeConnection> connection_;
  std::unique_ptr<companionlogin::CompanionLogin> login_;
  std::thread companion_;
  base::Status companion_status_ = base::Ok();
};

// Returns null when the configuration is refused. RunAgent then answers with its configuration
// error, so the test fails with a text and not with a crash inside the run.
std::unique_ptr<csploginflow::Client> Make(const csploginflow::ClientConfig& config) {
  auto client = csploginflow::NewClient(config);
  EXPECT_EQ(Text(client), "ok");
  return client ? std::move(*client) : nullptr;
}

// Exactly two deadlines are expected: the one set at the start and the default WallTime that
// clears it. A run that set a further one would fail here as well.
bool Cleared(const FakeConnection& c) {
  return c.deadlines().size() == 2 && c.deadlines().back() == continuous::WallTime();
}

TEST(AgentLoginRuntime, FramesInOrderToConnected) {
  World world;
  LoginRun run(world, Make(world.Config()));
  // The deadline follows the system clock and not the clock passed to Go, so its exact value is
  // unknown. Readings before and after the run enclose it.
  const continuous::WallTime before = continuous::SystemWallClock().Now();
  auto channel = run.Go();
  const continuous::WallTime after = continuous::SystemWallClock().Now();
  ASSERT_EQ(Text(channel), "ok");
  ASSERT_EQ(Text(run.companion_status()), "ok");
  EXPECT_EQ(run.client().State(), csploginflow::kConnected);
  EXPECT_EQ(world.store().commits.size(), 1u);

  // True marks a frame the agent wrote. From the agent's bind onwards the kind stays 0x36, so only
  // direction and position tell the messages apart. The two reads in a row are the reconciliation
  // and the ready message.
  const std::pair<bool, uint8_t> order[] = {
      {true, 0x31},  {false, 0x32}, {true, 0x33},  {false, 0x34}, {true, 0x35},  {true, 0x36},
      {false, 0x36}, {true, 0x36},  {false, 0x36}, {false, 0x36}, {true, 0x36}, {false, 0x36}};
  const auto& log = run.connection().log();
  // Must stop the test on a mismatch, because the loop below indexes order by the length of the
  // log.
  ASSERT_EQ(log.size(), std::size(order));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].out, order[i].first) << i;
    EXPECT_EQ(log[i].kind, order[i].second) << i;
  }
  // Entries 2, 3 and 4 are KE1, KE2 and KE3, so these are the payload lengths of the three OPAQUE
  // messages.
  EXPECT_EQ(log[2].length, 96u);
  EXPECT_EQ(log[3].length, 320u);
  EXPECT_EQ(log[4].length, 64u);

  ASSERT_TRUE(Cleared(run.connection()));
  // Go passes a timeout of 0 by default, which the deadline treats as 300 seconds.
  EXPECT_GE(run.connection().deadlines()[0], before + 300s);
  EXPECT_LE(run.connection().deadlines()[0], after + 300s);
  // The clock dates the intent; the reconciliation said status 0.
  EXPECT_EQ(run.SentIntent().IssuedAtMS, kNowMS);
  companionlogin::Wrapped wrapped;
  ASSERT_TRUE(cspwire::UnmarshalExact(run.companion().SentReconciliation(), wrapped));
  companionlogin::Reconciliation reconciliation;
  ASSERT_TRUE(cspwire::UnmarshalExact(wrapped.Body, reconciliation));
  EXPECT_EQ(reconciliation.Status, 0u);

  // Secure frames both ways on the same connection.
  auto sealed = (*channel)->Seal(base::AsBytes("call"));
  ASSERT_TRUE(cspwire::WriteFrame(&run.connection(), 0x36, *sealed));
  // The Companion's thread was joined in Go, so the test can read and write that end itself
  // without competing for its bytes.
  base::FdReader companion_reader(run.companion_fd());
  auto frame = cspwire::ReadExpectedFrame(&companion_reader, 0x36);
  ASSERT_EQ(Text(frame), "ok");
  auto opened = run.companion().Channel()->Open(frame->Payload);
  ASSERT_EQ(Text(opened), "ok");
  EXPECT_EQ(base::AsText(*opened), "call");
  base::FdWriter companion_writer(run.companion_fd());
  ASSERT_TRUE(cspwire::WriteFrame(&companion_writer, 0x36,
                                  *run.companion().Channel()->Seal(base::AsBytes("result"))));
  auto reply = cspwire::ReadExpectedFrame(&run.connection(), 0x36);
  ASSERT_EQ(Text(reply), "ok");
  auto plain = (*channel)->Open(reply->Payload);
  ASSERT_EQ(Text(plain), "ok");
  EXPECT_EQ(base::AsText(*plain), "result");
}

TEST(AgentLoginRuntime, Status1CommitsTheRecoveryAndTheReceipt) {
  World world;
  LoginRun run(world, Make(world.RecoveryConfig()));
  ASSERT_EQ(Text(run.Go()), "ok");
  ASSERT_EQ(world.store().commits.size(), 1u);
  // The client was configured with the receipt's hash only. The commit must hold both the recovery
  // reference and the full receipt bytes, equal to those of the interrupted run.
  EXPECT_EQ(world.store().commits[0].Recovery, world.InterruptedRecovery());
  EXPECT_EQ(world.store().commits[0].AuthorizedReceipt, world.interrupted().receipt_bytes);
}

TEST(AgentLoginRuntime, Status2AndTheNormalRetriesOnFreshConnections) {
  // The two passes differ in the retry the Companion offers and in how the client is prepared for
  // it. The outcome must be the same for both.
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "direct");
    World world;
    companionlogin::LoginOptions options;
    options.recovery_unavailable = true;
    options.status2 = relay ? companionanswers::RelayRetry(world.RetryRoute())
                            : companionanswers::DirectRetry();
    LoginRun first(world, Make(world.RecoveryConfig()), std::move(options));
    // The client is told before the run which kind of status-2 answer to expect. The route set
    // bound here and the retry route in the options come from the same scenario.
    if (relay) {
      ASSERT_TRUE(first.client().BindStatus2RouteSet(world.RouteSet()));
    } else {
      ASSERT_TRUE(first.client().BindDirectStatus2());
    }
    auto status2 = first.Go();
    ASSERT_FALSE(status2);
    EXPECT_TRUE(status2.error().SameAs(csploginflow::ErrLoginRecoveryUnavailable));
    EXPECT_EQ(first.client().State(), csploginflow::kRecoveryUnavailable);
    EXPECT_TRUE(Cleared(first.connection()));
    // Checks attempts and not commits: the store must not even have been asked, which an empty
    // list of commits alone would not show.
    EXPECT_TRUE(world.store().attempts.empty());

    std::unique_ptr<csploginflow::Client> fresh;
    if (relay) {
      auto retry = first.client().TakeNormalRetryWithStatus2();
      ASSERT_EQ(Text(retry), "ok");
      fresh = std::move(retry->Client);
    } else {
      auto retry = first.client().TakeNormalRetryDirect();
      ASSERT_EQ(Text(retry), "ok");
      fresh = std::move(*retry);
    }
    // A new run means a new socket pair, as Go shut the first one down when status 2 ended it.
    LoginRun second(world, std::move(fresh));
    ASSERT_EQ(Text(second.Go()), "ok");
    const companionlogin::Intent intent = second.SentIntent();
    // The retry is an ordinary login, so its intent must carry no trace of the recovery.
    EXPECT_TRUE(intent.RecoveryEnrollmentID.empty() && intent.RecoveryCommitNonce.empty() &&
                intent.RecoveryReceiptHash.empty());
    EXPECT_TRUE(intent.AttachmentHint.empty() && intent.ChannelSlotHint.empty());
    ASSERT_EQ(world.store().commits.size(), 1u);
    // The store is shared by both runs and holds one commit in total. That commit names the
    // recovery that was given up, although the retry's intent did not mention it.
    EXPECT_EQ(world.store().commits[0].AbandonedRecovery, world.InterruptedRecovery());
  }
}

TEST(AgentLoginRuntime, StepTexts) {
  struct Case {
    const char* name;
    std::function<void(companionlogin::LoginOptions&)> peer;
    std::function<base::Status(base::Reader&, base::Writer&)> serve;
    const char* text;
    csploginflow::ClientState after;
  };
  // Flips the lowest bit of the middle byte of one chosen message and leaves its length alone. In
  // a KE2 of 320 bytes that is the byte at index 160. The inner lambda copies the choice, as it is
  // called long after this one has returned.
  auto tamper = [](companionlogin::LoginOutgoing where) {
    return [where](companionlogin::LoginOptions& o) {
      o.tamper = [where](companionlogin::LoginOutgoing at, base::Bytes& m) {
        if (at == where) m[m.size() / 2] ^= 1;
      };
    };
  };
  // The Companion answers the intent with one frame of the given kind and length.
  auto reply = [](uint8_t kind, size_t length) {
    return [=](base::Reader& r, base::Writer& w) -> base::Status {
      TW_RETURN_IF_ERROR(cspwire::ReadExpectedFrame(&r, 0x31));
      // The header is the kind, a zero byte and the length in three bytes, highest first. A length
      // of 8193 is 0x2001 and gives 0x00, 0x20, 0x01; 320 gives 0x00, 0x01, 0x40.
      base::Bytes frame = {kind, 0, static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      // The vector already holds the five header bytes, so the resize appends exactly the
      // announced number of filler bytes.
      frame.resize(5 + length, 0x5A);
      base::IoResult written = w.Write(frame);
      if (written.err) return base::Fail(*written.err);
      return base::Ok();
    };
  };
  // The state shows who refused. A frame the reader rejects never reaches the client, which stays
  // in kIntentSent, while a payload the client rejects leaves it in kFailedClosed. The text is
  // that of the step that consumes the message, so a changed KE2 appears as the OPAQUE text.
  // Status 2 is a plain reconciliation failure here, because this configuration has no recovery to
  // give up.
  const Case cases[] = {
      {"an offer answered by a frame of kind 0x34", nullptr, reply(0x34, 320),
       "unexpected protocol frame", csploginflow::kIntentSent},
      {"an offer of 8193 bytes", nullptr, reply(0x32, 8193), "unexpected protocol frame",
       csploginflow::kIntentSent},
      {"an offer for another credential generation",
       [](companionlogin::LoginOptions& o) {
         o.edit_offer = [](companionlogin::Offer& offer) { ++offer.CredentialGeneration; };
       },
       nullptr, "Agent login KE1 transport failed", csploginflow::kFailedClosed},
      {"a changed KE2", tamper(companionlogin::LoginOutgoing::kKE2), nullptr,
       "Agent login OPAQUE transport failed", csploginflow::kFailedClosed},
      {"a changed Companion bind", tamper(companionlogin::LoginOutgoing::kCompanionBind), nullptr,
       "Agent login PoP transport failed", csploginflow::kFailedClosed},
      {"a changed reconciliation", tamper(companionlogin::LoginOutgoing::kReconciliation),
       nullptr, "Agent login reconciliation failed", csploginflow::kFailedClosed},
      {"status 2 without recovery",
       [](companionlogin::LoginOptions& o) { o.status2 = companionanswers::DirectRetry(); },
       nullptr, "Agent login reconciliation failed", csploginflow::kFailedClosed},
      {"a changed ready", tamper(companionlogin::LoginOutgoing::kReady), nullptr,
       "Agent login ack transport failed", csploginflow::kFailedClosed},
      {"a changed committed message", tamper(companionlogin::LoginOutgoing::kCommitted), nullptr,
       "login commit rejected", csploginflow::kFailedClosed},
  };
  for (const Case& c : cases) {
    // A fresh World for each case keeps the attempts of one case out of the next one's count.
    World world;
    companionlogin::LoginOptions options;
    if (c.peer) c.peer(options);
    LoginRun run(world, Make(world.Config()), std::move(options));
    // Has to run before Go, which would otherwise start the regular Companion.
    if (c.serve) run.Serve(c.serve);
    EXPECT_EQ(Text(run.Go()), c.text) << c.name;
    EXPECT_EQ(run.client().State(), c.after) << c.name;
    EXPECT_TRUE(Cleared(run.connection())) << c.name;
    EXPECT_TRUE(world.store().attempts.empty()) << c.name;
  }

  World world;
  auto client = Make(world.Config());
  // The descriptor can be invalid because the null check returns before the connection is used.
  // The empty deadline list and the client still in kPrepared confirm that neither argument was
  // touched.
  FakeConnection unused(-1);
  EXPECT_EQ(Text(RunAgent(nullptr, client.get(), 0s)), "Agent login runtime configuration rejected");
  EXPECT_EQ(Text(RunAgent(&unused, nullptr, 0s)), "Agent login runtime configuration rejected");
  EXPECT_TRUE(unused.deadlines().empty());
  EXPECT_EQ(client->State(), csploginflow::kPrepared);

  // A store that refuses: the run ends with the client's text and hands out nothing.
  World refusing;
  // The fake store records the attempt before refusing it, so one attempt is expected even though
  // nothing is committed.
  refusing.store().failing = true;
  LoginRun failing(refusing, Make(refusing.Config()));
  auto result = failing.Go();
  EXPECT_EQ(Text(result), "local login commit rejected");
  EXPECT_EQ(refusing.store().attempts.size(), 1u);
  EXPECT_EQ(failing.client().State(), csploginflow::kFailedClosed);

  LoginRun refused(world, Make(world.Config()));
  // Setting the deadline comes before the first frame, so the refusal surfaces with the
  // connection's own text and nothing is written.
  refused.connection().RefuseDeadline();
  EXPECT_EQ(Text(refused.Go()), "fake connection: deadline refused");
  EXPECT_TRUE(refused.connection().WrittenKinds().empty());
}

// The connection fails at every step in turn: the run stops with that step's text or the
// reader's own, the deadline is cleared, and the login is committed locally once, only when the
// committed message was read.
TEST(AgentLoginRuntime, FailureAtEveryStep) {
  struct Case {
    int step;
    const char* text;
  };
  // Steps count the frames in both directions, from the intent as 1 to the committed message as
  // 12. Steps 5 and 6 are KE3 and the agent's bind, which share one text. Step 9 is the only read
  // that reports the step's text and not the reader's. A login has no step 13, so that case runs
  // to the end.
  const Case cases[] = {
      {1, "Agent login intent transport failed"},
      {2, "protocol frame header truncated"},
      {3, "Agent login KE1 transport failed"},
      {4, "protocol frame header truncated"},
      {5, "Agent login OPAQUE transport failed"},
      {6, "Agent login OPAQUE transport failed"},
      {7, "protocol frame header truncated"},
      {8, "Agent login PoP transport failed"},
      {9, "Agent login reconciliation failed"},
      {10, "protocol frame header truncated"},
      {11, "Agent login ack transport failed"},
      {12, "protocol frame header truncated"},
      {13, "ok"},
  };
  for (const Case& c : cases) {
    World world;
    LoginRun run(world, Make(world.Config()));
    run.connection().FailAtStep(c.step);
    EXPECT_EQ(Text(run.Go()), c.text) << "step " << c.step;
    EXPECT_TRUE(Cleared(run.connection())) << "step " << c.step;
    // At step 12 the ack has already gone out, yet nothing may be committed locally until the
    // Companion's committed message is read.
    EXPECT_EQ(world.store().commits.size(), c.step == 13 ? 1u : 0u) << "step " << c.step;
    // Comparing the two truth values checks both directions: connected at step 13, and not
    // connected at any earlier one.
    EXPECT_EQ(run.client().State() == csploginflow::kConnected, c.step == 13) << c.step;
  }
}

TEST(AgentLoginRuntime, Deadlines) {
  struct Case {
    std::chrono::nanoseconds timeout, used;
  };
  // Zero, negative values and anything above 300 seconds become 300 seconds; values in between are
  // used as given. The 1ns case still ends with "ok" because the fake connection records the
  // deadline without enforcing it.
  const Case cases[] = {
      {0s, 300s}, {-1s, 300s}, {301s, 300s}, {10min, 300s}, {30s, 30s}, {1ns, 1ns}, {300s, 300s},
  };
  for (const Case& c : cases) {
    World world;
    LoginRun run(world, Make(world.Config()));
    const continuous::WallTime before = continuous::SystemWallClock().Now();
    ASSERT_EQ(Text(run.Go(c.timeout)), "ok");
    const continuous::WallTime after = continuous::SystemWallClock().Now();
    ASSERT_TRUE(Cleared(run.connection()));
    // For a timeout of 301s the deadline must lie between before + 300s and after + 300s. A
    // deadline that used the full 301s would break the upper bound unless the run itself took a
    // second or more.
    EXPECT_GE(run.connection().deadlines()[0], before + c.used) << c.timeout.count();
    EXPECT_LE(run.connection().deadlines()[0], after + c.used) << c.timeout.count();
  }
}

}  // namespace
}  // namespace csploginruntime
