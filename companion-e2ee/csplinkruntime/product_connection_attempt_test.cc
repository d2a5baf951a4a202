/*
 * Drives one connection attempt to a chosen stage, ends it there in one of several ways, and
 * checks that it ended once, recorded one outcome and closed what it still owned. AttemptFixture
 * builds a promoted attempt and walks it through its steps in order, keeping each object it hands
 * over so that later assertions can count closes. Other tests look at the moment the Join lets go
 * of the relay, at the Join authority, and at the connected outcome, including threads that race
 * to publish and to finish. Create must come before AdvanceTo or JoinWith, because both work on
 * the attempt it makes.
 */
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/cspbulk/file_transfer.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/csplinkruntime/connection_records.h"
#include "companion-e2ee/csplinkruntime/fake_product_login_continuation.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/promotion_fixture.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "testing/scale/scale.h"

namespace csplinkruntime::testing {
namespace {

// Folds a status into one comparable string, so a failed assertion prints the error's own message.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
// Drops the value and keeps success or the message, so a caller that needs the value must hold on
// to the Result.
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// What a row does at its stage to end the attempt.
enum class Ending { kRefusedThenFinish, kCallerCancelled, kPoisoned, kClosing, kOtherThread };

// Everything the steps of one attempt hand it, so that a row can check each was closed once.
struct Held {
  // Null until AdvanceTo goes past stageRelayOpening; the streams below are likewise null until
  // their own step, so assertions test the pointer first.
  std::shared_ptr<cspcarrier::FakeConnection> relay;
  std::shared_ptr<cspcarrier::FakeConnection> login;
  std::shared_ptr<cspcarrier::FakeConnection> retry;
  std::shared_ptr<FakeProductLoginContinuation> continuation;
  // Set by AdvanceTo for stageProvisionalApplication alone. In rows that stop earlier it stays
  // null, and ExpectEveryStepRefused passes that null on.
  productApplication client;
  // The far end of the client's socket pair, owned by the fixture. The value -1 means none was
  // opened, and TearDown then skips the close.
  int peer_fd = -1;
  // The counters are atomic because some rows end the attempt from a thread other than the test's.
  std::atomic<int> stops{0};
  std::atomic<int> relay_cancels{0};
  std::atomic<int> opening_cancels{0};
};

// Owns the caller's context, the attempt and everything handed to it. Its helpers use ASSERT,
// which leaves just the helper, so tests wrap them in ASSERT_NO_FATAL_FAILURE to keep from going
// on with a null attempt.
class AttemptFixture : public PackagePromotion {
 public:
  void SetUp() override {
    PackagePromotion::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    std::tie(caller_, cancel_caller_) = base::Context::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    // Drops the fixture's reference before the base class tears down, because the attempt was
    // given a raw package pointer and a release callback that captures this fixture.
    attempt_.reset();
    if (held_.peer_fd >= 0) ::close(held_.peer_fd);
    PackagePromotion::TearDown();
  }

  // A promoted attempt under a package operation of the caller's context.
  void Create() {
    auto h = Begin();
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_EQ(Text(Promote(*h, d_.companion)), "ok");
    // The operation hangs off caller_, so cancel_caller_ also ends the context the attempt works
    // under.
    auto op = package_->beginOperation(caller_);
    ASSERT_TRUE(op) << op.error().Message();
    // The attempt carries the Agent's receipt for the session and reads it nowhere itself; the
    // connected rows hand theirs to the outcome. Looking it up here would cost every row a
    // Registry exchange for nothing.
    auto made = activeProductConnection::Create({.owner = package_.get(),
                                                 .handle = *h,
                                                 .connection = v_.connection,
                                                 .trust = v_.trust,
                                                 .registry = client_,
                                                 .agent = Agent(),
                                                 .companion = d_.companion,
                                                 .agentReceipt = {},
                                                 .companionReceipt = receipt_,
                                                 .operationContext = op->context,
                                                 .release = [this, release = op->release] {
                                                   // Counts the call and then passes it on, so
                                                   // releases_ shows how often the attempt gave its
                                                   // package operation back.
                                                   releases_.fetch_add(1);
                                                   release();
                                                 }});
    ASSERT_TRUE(made) << made.error().Message();
    attempt_ = *made;
    // Kept for RecordedState, which finds the attempt's record by this handle's attemptID.
    handle_ = *h;
  }

  std::shared_ptr<cspcarrier::FakeConnection> Stream() {
    // Each call makes a distinct stream, which lets RefuseAt offer one that the attempt has not
    // been given.
    return std::make_shared<cspcarrier::FakeConnection>(io_.get_executor(), std::nullopt);
  }
  productApplication Client() {
    // The client takes fds[0] and the test keeps fds[1], so the closing of the client shows up as
    // end-of-stream on a real socket. Call this once per test, since peer_fd holds one descriptor.
    int fds[2];
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    held_.peer_fd = fds[1];
    csplogin::Derived derived;
    auto secure = csplogin::NewSecureChannel(
        csplogin::Role::kAgent, base::Bytes(csplogin::kTranscriptHashSize, 0x54), derived);
    EXPECT_TRUE(secure) << secure.error().Message();
    auto client = cspapplication::Client::NewClient(
        std::make_unique<cspapplication::testing::SocketConnection>(fds[0]), std::move(*secure));
    EXPECT_TRUE(client) << client.error().Message();
    productApplication shared = std::move(*client);
    EXPECT_EQ(Text(shared->Start(base::Context::Background())), "ok");
    return shared;
  }
  // Builds the channel anew on each call, so a test can also try one made after the attempt has
  // ended.
  productRelayChannel RelayChannel() { return {attempt_, attempt_->terminalState, caller_}; }

  // Drives the attempt through the status-2 road up to `stage`, each step checked.
  void AdvanceTo(productConnectionStage stage) {
    // Returns as soon as the wanted stage is reached, leaving the objects of later stages null.
    // For stageJoinCompleted it sets the relay and the continuation, while login, retry and client
    // stay null. stageProvisionalApplication matches none of the checks and runs to the end.
    activeProductConnection& a = *attempt_;
    auto at = [&](productConnectionStage s) { return stage == s; };
    if (at(stagePrepared)) return;
    // The cancel callback counts itself and then abandons the opening, as an opener would when
    // told to give up. EndsExactlyOnce expects one such call when the attempt ends at
    // stageRelayOpening.
    ASSERT_TRUE(a.reserveRelayOpening([this, &a] {
      held_.opening_cancels.fetch_add(1);
      a.abandonRelayOpening();
    }));
    if (at(stageRelayOpening)) return;
    held_.relay = Stream();
    // Answering true means the watcher was stopped before it ran. A false answer makes
    // completeJoinForLogin report a cancellation race, as kJoinRows shows.
    const auto stop = [this] {
      held_.stops.fetch_add(1);
      return true;
    };
    ASSERT_TRUE(a.publishRelayOpening(
        RelayChannel(), held_.relay, [this] { held_.relay_cancels.fetch_add(1); }, stop, stop));
    if (at(stageRelayOpened)) return;
    // The stream reaches the Join in two calls, transferToJoin and then connectionForJoin;
    // RefuseAt shows the second refused when the first has not happened.
    auto join = RelayChannel().transferToJoin();
    ASSERT_TRUE(join) << join.error().Message();
    ASSERT_EQ(Text(join->connectionForJoin()), "ok");
    held_.continuation = std::make_shared<FakeProductLoginContinuation>();
    auto pending = a.completeJoinForLogin(caller_, held_.continuation);
    ASSERT_TRUE(pending) << pending.error().Message();
    // Kept because the reservation of the primary Login takes this value, not the attempt itself.
    pending_ = *pending;
    if (at(stageJoinCompleted)) return;
    auto reserved = reserveProductPrimaryLogin(pending_);
    ASSERT_TRUE(reserved) << reserved.error().Message();
    if (at(stagePrimaryLoginReserved)) return;
    held_.login = Stream();
    ASSERT_EQ(Text(a.publishPrimaryLoginConnection(held_.continuation, held_.login)), "ok");
    if (at(stagePrimaryLoginConnected)) return;
    // Takes the same stream that was just published; RefuseAt passes another one at this stage and
    // is refused.
    ASSERT_EQ(Text(a.publishAuthenticatedStatus2(held_.login)), "ok");
    if (at(stageStatus2Authenticated)) return;
    // From here on the login stream is no longer the attempt's to close, so EndsExactlyOnce
    // expects no close of it in later rows.
    ASSERT_EQ(Text(a.publishPrimaryStreamClosed(held_.login)), "ok");
    if (at(stagePrimaryStreamClosed)) return;
    // The retry has to be taken before its relay may open: RefuseAt tries beginRetryRelayOpening
    // one step too early and is refused.
    ASSERT_EQ(Text(a.publishNormalRetryTaken()), "ok");
    if (at(stageNormalRetryTaken)) return;
    ASSERT_EQ(Text(a.beginRetryRelayOpening()), "ok");
    if (at(stageRetryRelayOpening)) return;
    held_.retry = Stream();
    ASSERT_EQ(Text(a.publishRetryLoginConnection(held_.retry)), "ok");
    if (at(stageRetryLoginConnected)) return;
    held_.client = Client();
    // Hands the client over to the attempt. After this step finish closes the client, and no
    // longer the continuation or the retry stream.
    ASSERT_EQ(Text(a.publishProvisionalApplication(held_.continuation, held_.retry, held_.client)),
              "ok");
  }

  productConnectionStage Stage() {
    // The stage is shared with whichever thread ends the attempt, so it is read under the terminal
    // state's mutex.
    std::lock_guard lock(attempt_->terminalState->mu);
    return attempt_->terminalState->stage;
  }
  std::string RecordedState() {
    // The store is loaded under its own mutex. An absent record gives "none" and a failed load
    // gives an empty string, so the two can't be mistaken for each other.
    std::lock_guard lock(package_->connectionStore()->mu);
    auto s = package_->connectionStore()->load();
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return "";
    for (const auto& record : s->attempts) {
      if (record.AttemptID == handle_.attemptID) return record.State;
    }
    return "none";
  }
  bool PeerSeesEnd() {
    char byte;
    // A recv result of 0 means the other end has closed and no bytes are left. The call blocks
    // until then, so use it where the client should already be closed; a waiting byte gives 1 and
    // an error gives -1, and both count as false.
    return ::recv(held_.peer_fd, &byte, 1, 0) == 0;
  }

  // Every step once the attempt has ended, with its refusal.
  void ExpectEveryStepRefused() {
    activeProductConnection& a = *attempt_;
    // A fresh stream and continuation, so that their close counts at the end show whether a
    // refused step touched what it was handed.
    auto stream = Stream();
    auto continuation = std::make_shared<FakeProductLoginContinuation>();
    EXPECT_FALSE(a.reserveRelayOpening([] {}));
    EXPECT_FALSE(a.publishRelayOpening(
        RelayChannel(), stream, [] {}, [] { return true; }, [] { return true; }));
    EXPECT_EQ(Text(RelayChannel().transferToJoin()), "portable Link Relay channel unavailable");
    EXPECT_EQ(
        Text(productJoinChannel{attempt_, attempt_->terminalState, caller_}.connectionForJoin()),
        "portable Link Join channel unavailable");
    EXPECT_EQ(Text(a.completeJoinForLogin(base::Context::Background(), continuation)),
              "portable Link pending Login unavailable");
    // The pending Login is built by hand, because pending_ is not filled in rows that stop before
    // stageJoinCompleted.
    EXPECT_EQ(Text(reserveProductPrimaryLogin(
                  {attempt_, attempt_->terminalState, base::Context::Background()})),
              "portable Link pending Login unavailable");
    EXPECT_EQ(Text(a.publishPrimaryLoginConnection(continuation, stream)),
              "portable Link primary Login stream rejected");
    EXPECT_EQ(Text(a.publishAuthenticatedStatus2(stream)),
              "portable Link status-2 publication rejected");
    EXPECT_EQ(Text(a.publishPrimaryStreamClosed(stream)),
              "portable Link primary stream closure rejected");
    EXPECT_EQ(Text(a.publishNormalRetryTaken()), "portable Link normal retry rejected");
    EXPECT_EQ(Text(a.beginRetryRelayOpening()), "portable Link retry Relay rejected");
    EXPECT_EQ(Text(a.publishRetryLoginConnection(stream)),
              "portable Link retry Login stream rejected");
    EXPECT_EQ(Text(a.publishProvisionalApplication(continuation, stream, held_.client)),
              "portable Link provisional Application rejected");
    // Either refusal will do, since rows differ in what they pass: a null client before
    // stageProvisionalApplication, and at that stage a client that finish has closed.
    const std::string connected = Text(a.publishConnectedApplication(held_.client, Bulk(), {}, {}));
    EXPECT_TRUE(connected == "portable Link connected publication rejected" ||
                connected == "portable Link connected Application rejected")
        << connected;
    // A refused step leaves its arguments to the caller, so neither object may have been closed.
    EXPECT_EQ(continuation->closes(), 0);
    EXPECT_EQ(*stream->closes(), 0);
  }

  productBulk Bulk() {
    // Each call makes its own directory under the package's run root, so two controllers in one
    // test don't share a receive store.
    auto root = ownerfile::MkdirTemp(package_->RunRoot(), "test-bulk-");
    EXPECT_TRUE(root);
    auto store = cspbulk::NewReceiveStore(*root, 1 << 20, 1);
    EXPECT_TRUE(store);
    auto controller = cspbulk::NewController(std::move(*store));
    EXPECT_TRUE(controller);
    return std::move(*controller);
  }

  base::Context caller_;
  base::CancelFunc cancel_caller_;
  productAttempt attempt_;
  connectionIntakeHandle handle_;
  // Filled by AdvanceTo once the Join completes; before that it is default-constructed and must
  // not be used to reserve a Login.
  productPendingLogin pending_;
  Held held_;
  // Must come to exactly one however often, and from however many threads, finish is called.
  std::atomic<int> releases_{0};
};

// A step refused at each stage: the step that does not follow it, or one handed the wrong object.
std::string RefuseAt(activeProductConnection& a, productConnectionStage stage,
                     const std::shared_ptr<cspcarrier::FakeConnection>& stranger) {
  // Each case must return something other than "ok" and leave the stage as it was, because the row
  // then finishes the attempt from that same stage.
  switch (stage) {
    case stagePrepared:
      return Text(a.publishNormalRetryTaken());
    case stageRelayOpening:
      // This step answers with a bool and has no message, so a word stands in for the refusal. A
      // second reservation is refused while the first is open.
      return a.reserveRelayOpening([] {}) ? "ok" : "refused";
    case stageRelayOpened:
      // The Join channel is made by hand here, without transferToJoin, so the stream has not yet
      // passed to the Join.
      return Text(productJoinChannel{a.shared_from_this(), a.terminalState, base::Context()}
                      .connectionForJoin());
    case stageJoinCompleted:
      // The primary Login has not been reserved at this stage, so its connection comes one step
      // early.
      return Text(a.publishPrimaryLoginConnection(std::make_shared<FakeProductLoginContinuation>(),
                                                  stranger));
    case stagePrimaryLoginReserved:
      return Text(a.publishAuthenticatedStatus2(stranger));
    case stagePrimaryLoginConnected:
      // The right step at the right stage but with a foreign stream, unlike the case above, where
      // no login stream has been published at all.
      return Text(a.publishAuthenticatedStatus2(stranger));
    case stageStatus2Authenticated:
      return Text(a.publishPrimaryStreamClosed(stranger));
    case stagePrimaryStreamClosed:
      return Text(a.beginRetryRelayOpening());
    case stageNormalRetryTaken:
      return Text(a.publishRetryLoginConnection(stranger));
    case stageRetryRelayOpening:
      // The right step with a null stream, which must not count as a connection.
      return Text(a.publishRetryLoginConnection(nullptr));
    case stageRetryLoginConnected:
      return Text(a.publishAuthenticatedStatus2(stranger));
    default:
      // Reached by stageProvisionalApplication, where the normal retry has already been taken and
      // can't be taken again.
      return Text(a.publishNormalRetryTaken());
  }
}

using Row = std::tuple<productConnectionStage, Ending>;

class ProductConnectionAttemptTest : public AttemptFixture,
                                     public ::testing::WithParamInterface<Row> {};

// One row per stage and way of failing there: the attempt ends once, records one failure, closes
// what it still held once, and refuses every later step.
TEST_P(ProductConnectionAttemptTest, EndsExactlyOnce) {
  const auto [stage, ending] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(AdvanceTo(stage));
  // Makes sure the row tests the stage it is named after before anything ends the attempt.
  ASSERT_EQ(Stage(), stage);

  // Holds the first finish result, which the repeated calls at the end must give again.
  base::Status first;
  switch (ending) {
    case Ending::kRefusedThenFinish: {
      auto stranger = Stream();
      // The refusal comes before finish, so the unchanged stage and the unclosed stranger are
      // checked while the attempt is still live.
      EXPECT_NE(RefuseAt(*attempt_, stage, stranger), "ok");
      EXPECT_EQ(Stage(), stage) << "a refused step changes nothing";
      EXPECT_EQ(*stranger->closes(), 0);
      first = attempt_->finish();
      break;
    }
    case Ending::kCallerCancelled:
      // The operation's context is already cancelled when finish runs, yet the record must still
      // come out as kStateFailed.
      cancel_caller_();
      first = attempt_->finish();
      break;
    case Ending::kPoisoned:
      package_->poisonOperations(base::Error("test poison"));
      poisoned_ = true;
      // AdvanceTo makes this same transfer with success from stageRelayOpened, so in that row the
      // poison is what refuses it.
      EXPECT_EQ(Text(RelayChannel().transferToJoin()), "portable Link Relay channel unavailable");
      first = attempt_->finish();
      break;
    case Ending::kClosing: {
      // Close and finish run side by side, and the assertions below must hold whichever gets
      // ahead.
      std::thread closer([this] { EXPECT_TRUE(package_->Close()); });
      first = attempt_->finish();
      closer.join();
      break;
    }
    case Ending::kOtherThread: {
      std::thread other([&] { first = attempt_->finish(); });
      // The join orders the other thread's write to first before the reads below.
      other.join();
      break;
    }
  }
  EXPECT_EQ(Text(first), "ok");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_TRUE(attempt_->terminalState->done->closed.Done());
  EXPECT_EQ(releases_.load(), 1);
  // The record is not read in the closing rows, where the package itself has been closed.
  if (ending != Ending::kClosing) EXPECT_EQ(RecordedState(), kStateFailed);
  // What the attempt still held is closed once; what a step took out is the taker's.
  if (held_.relay) EXPECT_EQ(*held_.relay->closes(), 1) << "the Join stream";
  if (held_.login) {
    // The attempt owns the login stream from its publication until publishPrimaryStreamClosed. A
    // row at stageStatus2Authenticated expects 1 close, and one at stagePrimaryStreamClosed
    // expects 0.
    EXPECT_EQ(*held_.login->closes(),
              stage == stagePrimaryLoginConnected || stage == stageStatus2Authenticated ? 1 : 0);
  }
  // The retry stream is the attempt's at one stage alone; the next step passes it on with the
  // provisional client.
  if (held_.retry) EXPECT_EQ(*held_.retry->closes(), stage == stageRetryLoginConnected ? 1 : 0);
  if (held_.continuation) {
    // The attempt holds the continuation from the Join's completion until the provisional
    // Application is published.
    EXPECT_EQ(held_.continuation->closes(), stage == stageProvisionalApplication ? 0 : 1);
  }
  if (held_.client) {
    // At the last stage finish must close the client, which shows both in its Done context and as
    // end-of-stream at the peer.
    EXPECT_TRUE(held_.client->Done().Done());
    EXPECT_TRUE(PeerSeesEnd());
  }
  if (stage == stageRelayOpening) EXPECT_EQ(held_.opening_cancels.load(), 1);
  ExpectEveryStepRefused();
  // Repeated calls return the first result and must not release the package operation again.
  EXPECT_EQ(Text(attempt_->finish()), Text(first));
  EXPECT_EQ(Text(attempt_->finish()), Text(first));
  EXPECT_EQ(releases_.load(), 1);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  // Indexed by the integer value of Ending, so the names must keep the enum's order: kPoisoned is
  // 2 and gives "Poisoned". A new ending needs its name at the same position.
  static constexpr const char* kEndings[] = {"Refused", "CallerCancelled", "Poisoned", "Closing",
                                             "OtherThread"};
  return "Stage" + std::to_string(int(std::get<0>(info.param))) +
         kEndings[int(std::get<1>(info.param))];
}

// Twelve stages times five endings make 60 rows. stageTerminalChosen is left out because it is
// where each row ends up.
INSTANTIATE_TEST_SUITE_P(
    Stages, ProductConnectionAttemptTest,
    ::testing::Combine(::testing::Values(stagePrepared, stageRelayOpening, stageRelayOpened,
                                         stageJoinCompleted, stagePrimaryLoginReserved,
                                         stagePrimaryLoginConnected, stageStatus2Authenticated,
                                         stagePrimaryStreamClosed, stageNormalRetryTaken,
                                         stageRetryRelayOpening, stageRetryLoginConnected,
                                         stageProvisionalApplication),
                       ::testing::Values(Ending::kRefusedThenFinish, Ending::kCallerCancelled,
                                         Ending::kPoisoned, Ending::kClosing,
                                         Ending::kOtherThread)),
    RowName);

// The Join's end: the relay watchers are stopped and the Join stream closed before the Login may
// begin, and whatever happened meanwhile refuses the pending Login.
class JoinForLoginTest : public AttemptFixture {
 public:
  // An attempt whose Join took the relay stream, with `parent` and `watcher` as the two watcher
  // stops.
  void JoinWith(std::function<bool()> parent, std::function<bool()> watcher) {
    // Stops just short of completeJoinForLogin, so the test can make that call itself with its own
    // context and watcher answers.
    ASSERT_NO_FATAL_FAILURE(Create());
    activeProductConnection& a = *attempt_;
    ASSERT_TRUE(a.reserveRelayOpening([] {}));
    held_.relay = Stream();
    ASSERT_TRUE(a.publishRelayOpening(
        RelayChannel(), held_.relay, [this] { held_.relay_cancels.fetch_add(1); },
        std::move(parent), std::move(watcher)));
    auto join = RelayChannel().transferToJoin();
    ASSERT_TRUE(join) << join.error().Message();
    ASSERT_EQ(Text(join->connectionForJoin()), "ok");
    held_.continuation = std::make_shared<FakeProductLoginContinuation>();
  }
  // The Join's own context, which may end while the attempt's operation goes on.
  std::pair<base::Context, base::CancelFunc> join_ =
      base::Context::WithCancel(base::Context::Background());
  // Initialised from join_, so it must stay declared after it: members are initialised in
  // declaration order.
  base::CancelFunc cancel_join_ = join_.second;
  std::function<bool()> Stop(bool answer, std::function<void()> meanwhile = {}) {
    // The meanwhile callback runs inside the watcher stop, in the middle of completeJoinForLogin.
    // That places an event within the call without threads or timing.
    return [this, answer, meanwhile] {
      held_.stops.fetch_add(1);
      if (meanwhile) meanwhile();
      return answer;
    };
  }
};

struct JoinRow {
  const char* name;
  // The table exists before any fixture does, so each entry is a factory that gets the running
  // test and returns the stop bound to it.
  std::function<std::function<bool()>(JoinForLoginTest&)> parent, watcher;
  bool failing_close;
  std::string want;
  // How many watcher stops are expected. When the parent's stop answers false the relay watcher is
  // not asked, which gives 1; the other rows give 2.
  int stops;
  // The stage right after the refusal, before the test calls finish.
  productConnectionStage stage;
};

// Each row expects a refusal, but the stage has already moved to stageJoinCompleted, or to
// stageTerminalChosen where finish ran inside the stop. The clean-up is therefore left to finish.
const JoinRow kJoinRows[] = {
    {"ParentWatcherAlreadyRan", [](auto& t) { return t.Stop(false); },
     [](auto& t) { return t.Stop(true); }, false, "portable Link pending Login cancellation race",
     1, stageJoinCompleted},
    {"RelayWatcherAlreadyRan", [](auto& t) { return t.Stop(true); },
     [](auto& t) { return t.Stop(false); }, false, "portable Link pending Login cancellation race",
     2, stageJoinCompleted},
    {"JoinContextEndedMeanwhile", [](auto& t) { return t.Stop(true); },
     [](auto& t) { return t.Stop(true, [&t] { t.cancel_join_(); }); }, false,
     "portable Link pending Login cancellation race", 2, stageJoinCompleted},
    {"JoinStreamDidNotClose", [](auto& t) { return t.Stop(true); },
     [](auto& t) { return t.Stop(true); }, true, "portable Link Join stream close failed", 2,
     stageJoinCompleted},
    {"FinishedMeanwhile", [](auto& t) { return t.Stop(true); },
     [](auto& t) { return t.Stop(true, [&t] { EXPECT_TRUE(t.attempt_->finish()); }); }, false,
     "portable Link pending Login superseded", 2, stageTerminalChosen},
};

class JoinForLoginRaceTest : public JoinForLoginTest, public ::testing::WithParamInterface<int> {};

TEST_P(JoinForLoginRaceTest, WhatHappensWhileTheRelayIsLetGoRefusesThePendingLogin) {
  const JoinRow& row = kJoinRows[GetParam()];
  ASSERT_NO_FATAL_FAILURE(JoinWith(row.parent(*this), row.watcher(*this)));
  if (row.failing_close) held_.relay->FailClose(base::Error("test close failure"));
  // Uses the Join's own context and not caller_, so the row that cancels it leaves the attempt's
  // operation running.
  EXPECT_EQ(Text(attempt_->completeJoinForLogin(join_.first, held_.continuation)), row.want);
  EXPECT_EQ(held_.stops.load(), row.stops) << "the relay watcher is stopped after the parent";
  EXPECT_EQ(held_.relay_cancels.load(), 1);
  EXPECT_EQ(*held_.relay->closes(), 1) << "the Join stream is the Join's to close";
  EXPECT_EQ(Stage(), row.stage);
  // The Join's failure path ends the attempt; the continuation it handed over is closed once.
  EXPECT_EQ(Text(attempt_->finish()), "ok");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(RecordedState(), kStateFailed);
  EXPECT_EQ(held_.continuation->closes(), 1);
  // Still one close: finish must not close the Join's stream again, even after that close failed.
  EXPECT_EQ(*held_.relay->closes(), 1);
  EXPECT_EQ(releases_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, JoinForLoginRaceTest,
                         ::testing::Range(0, static_cast<int>(std::size(kJoinRows))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kJoinRows[info.param].name);
                         });

TEST_F(JoinForLoginTest, TheJoinAuthorityIsThePackagesAndTheAttemptsCurrentOne) {
  ASSERT_NO_FATAL_FAILURE(Create());
  activeProductConnection& a = *attempt_;
  EXPECT_EQ(Text(a.requireCurrentJoinAuthority(caller_)), "ok");
  std::vector<continuous::WallTime> seen;
  const auto record = [&](continuous::WallTime at) {
    seen.push_back(at);
    // Fails on purpose, to show that the callback's own error is returned unchanged.
    return base::Status(base::Fail(base::Error("offer check failed")));
  };
  // The Join's offer check runs at the authority's time, and its own error comes back.
  EXPECT_EQ(Text(a.withCurrentJoinAuthority(record)), "offer check failed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], continuous::WallTime());
  // A null check is refused with the authority's error and is not called.
  EXPECT_EQ(Text(a.withCurrentJoinAuthority(nullptr)), "portable Link Join authority unavailable");

  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The context passed in has ended while the attempt's operation is still live, so that context
  // alone is enough to refuse.
  EXPECT_EQ(Text(a.requireCurrentJoinAuthority(ended)), "portable Link Join authority unavailable");
  // Once the attempt's operation has ended, nothing runs under its authority.
  cancel_caller_();
  EXPECT_EQ(Text(a.withCurrentJoinAuthority(record)), "portable Link Join authority unavailable");
  // The count has not moved, so the callback was not run a second time.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(JoinForLoginTest, AnAttemptPastItsTimeHasNoJoinAuthority) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // Longer than any attempt may stay current on the continuous clock.
  clock_->Advance(std::chrono::hours(1));
  // caller_ has not been cancelled here, so the refusal comes from the time that has passed.
  EXPECT_EQ(Text(attempt_->requireCurrentJoinAuthority(caller_)),
            "portable Link Join authority unavailable");
  // The callback would succeed, so the error can't be its own.
  EXPECT_EQ(Text(attempt_->withCurrentJoinAuthority(
                [](continuous::WallTime) { return base::Status(base::Ok()); })),
            "portable Link Join authority unavailable");
}

class ProductConnectedOutcomeTest : public AttemptFixture {
 public:
  // The connected record's writes fail `connected_failures` times; every write is counted.
  void WrapRecorder(int connected_failures) {
    // The real recorder is kept and called from the wrapper, so successful writes still reach the
    // store. The attempt must exist by then, so call this after Create.
    auto real = attempt_->outcomeRecorderForTesting();
    attempt_->setOutcomeRecorderForTesting(
        [this, real, connected_failures](bool connected, continuous::WallTime at, int64_t c) {
          // fetch_add gives the count before this try. With connected_failures at 1, the first try
          // sees 0 and fails, and the second sees 1 and is written. Failed-outcome records skip
          // the counter, since connected is tested first.
          if (connected && connected_tries_.fetch_add(1) < connected_failures) {
            return base::Status(base::Fail(base::Error("test record failure")));
          }
          base::Status written = real(connected, at, c);
          // Counts writes that succeeded, so an injected failure is not included.
          if (written) writes_.fetch_add(1);
          return written;
        });
  }
  base::Result<std::shared_ptr<productConnectedSession>> Publish() {
    return attempt_->publishConnectedApplication(held_.client, Bulk(), LookUp(Agent()), receipt_);
  }
  bool Chosen() {
    std::lock_guard lock(attempt_->terminalState->mu);
    return attempt_->terminalState->chosen;
  }

  std::atomic<int> connected_tries_{0};
  std::atomic<int> writes_{0};
};

TEST_F(ProductConnectedOutcomeTest, ASecondRecordTryConnectsAndFinishThenEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(AdvanceTo(stageProvisionalApplication));
  WrapRecorder(1);
  auto session = Publish();
  ASSERT_TRUE(session) << session.error().Message();
  // publishConnectedApplication tries again by itself after one failed write; the test calls it
  // once.
  EXPECT_EQ(connected_tries_.load(), 2);
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(RecordedState(), kStateConnected);
  EXPECT_FALSE(attempt_->terminalState->done->closed.Done()) << "the session keeps it open";
  EXPECT_FALSE(held_.client->Done().Done());
  // The Login's failure path after the outcome: no error, and the session is closed through it.
  EXPECT_EQ(Text(attempt_->finish()), "ok");
  EXPECT_TRUE(held_.client->Done().Done());
  EXPECT_EQ(releases_.load(), 1);
  EXPECT_EQ(Text((*session)->Close()), "ok");
  EXPECT_EQ(releases_.load(), 1);
  // The finish after the connected outcome ends the session but must not write a second record.
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(RecordedState(), kStateConnected);
}

TEST_F(ProductConnectedOutcomeTest, TwoFailedRecordTriesLeaveTheAttemptUndecided) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(AdvanceTo(stageProvisionalApplication));
  WrapRecorder(2);
  EXPECT_EQ(Text(Publish()), "portable Link connected publication rejected");
  // With no outcome chosen the record stays kStateActive, so the later finish is still free to
  // record the failure. The wrapper does not block that write.
  EXPECT_FALSE(Chosen());
  EXPECT_EQ(Stage(), stageProvisionalApplication);
  EXPECT_EQ(RecordedState(), kStateActive);
  EXPECT_EQ(Text(attempt_->finish()), "ok");
  EXPECT_EQ(RecordedState(), kStateFailed);
  EXPECT_TRUE(held_.client->Done().Done());
}

TEST_F(ProductConnectedOutcomeTest, AStaleCompanionReceiptIsRejected) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(AdvanceTo(stageProvisionalApplication));
  // Looked up before the clock moves, so it is the receipt that has gone stale by the time of the
  // publication.
  const cspregistryv2::VerifiedIdentityBinding companion = LookUp();
  // A receipt's request lives 30 s; the Agent's is taken fresh afterwards.
  clock_->Advance(std::chrono::seconds(31));
  ASSERT_TRUE(
      cspcarrier::RunTask(io_, client_->synchronizeRegistryTime(base::Context::Background())));
  EXPECT_EQ(
      Text(attempt_->publishConnectedApplication(held_.client, Bulk(), LookUp(Agent()), companion)),
      "portable Link connected publication rejected");
  EXPECT_FALSE(Chosen());
  EXPECT_EQ(Stage(), stageProvisionalApplication);
  // The rejected publication leaves the client open and with the attempt, whose finish then ends
  // it.
  EXPECT_FALSE(held_.client->Done().Done());
  EXPECT_EQ(Text(attempt_->finish()), "ok");
}

// Each round a fresh package: a connection information makes one attempt only.
class ProductConnectedRaceTest : public ProductConnectedOutcomeTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(ProductConnectedRaceTest, RacingFinishAndPublishWriteOneRecord) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(AdvanceTo(stageProvisionalApplication));
  WrapRecorder(0);
  // The receipt and the bulk controller are made up front, so the threads run little besides the
  // two racing calls.
  const cspregistryv2::VerifiedIdentityBinding agent = LookUp(Agent());
  productBulk bulk = Bulk();
  std::vector<std::thread> threads;
  std::atomic<int> connected{0};
  // Half the threads publish the connected outcome, half finish the attempt, in the order the
  // scheduler picks.
  for (int i = 0; i < 8; ++i) {
    // Parity splits the eight threads four and four. With parameter 0, threads 0, 2, 4 and 6
    // publish; with 1, the odd ones do, so the first thread started changes its role between
    // rounds.
    threads.emplace_back([&, publish = (i + GetParam()) % 2 == 0] {
      if (!publish) {
        (void)attempt_->finish();
      } else if (attempt_->publishConnectedApplication(held_.client, bulk, agent, receipt_)) {
        connected.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // If a publication won after the last racing finish, the session is still open. This call closes
  // it, so the done and release checks below hold for either winner.
  EXPECT_EQ(Text(attempt_->finish()), "ok");
  EXPECT_LE(connected.load(), 1);
  EXPECT_EQ(writes_.load(), 1);
  // The record must agree with what the threads were told: one successful publication means
  // connected, none means failed.
  EXPECT_EQ(RecordedState(), connected.load() == 1 ? kStateConnected : kStateFailed);
  EXPECT_TRUE(attempt_->terminalState->done->closed.Done());
  EXPECT_EQ(releases_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rounds, ProductConnectedRaceTest, ::testing::Range(0, scale::Count(4)));

}  // namespace
}  // namespace csplinkruntime::testing
