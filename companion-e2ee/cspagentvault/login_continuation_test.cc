/*
 * Runs login continuations through their takes, route callbacks, handovers and closes, and
 * compares the resulting error texts. Most handles come from activating a freshly saved enrolment,
 * and a table of cases then acts on one such handle after a reset of the fixture. Many cases call
 * twice, because the second result shows whether the first call used the shared state up. A last
 * test closes the handle from another thread to show that no lock is held while a callback runs.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"

// Outside the component's namespace, so that the suite can carry the type's own name.
namespace cspagentvault_continuation_test {
namespace {

using cspagentvault::AdditionalChannelContinuation;
using cspagentvault::credentialRecordID;
using cspagentvault::Id;
using cspagentvault::testing::Chain;
using cspagentvault::testing::ChainOptions;
using cspagentvault::testing::Message;
namespace testing = cspagentvault::testing;
using Continuation = cspagentvault::LoginContinuation;

// The text of a refused plain or post-Join take, whatever the reason. Errors from loading the
// client out of the vault keep their own text.
const std::string kUnavailable = "Agent login continuation unavailable";

// Copies at most 32 bytes and leaves the rest zero, so a shorter input does not read past its end.
Id Array32(base::ByteSpan bytes) {
  Id out{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), out.begin());
  return out;
}

// Both takes of a continuation give a client or an error; the client is closed at once.
std::string Plain(const Continuation& c) {
  auto client = c.TakeClient();
  if (!client) return client.error().Message();
  (*client)->Close();
  return "ok";
}
std::string PostJoin(const Continuation& c) {
  auto take = c.TakePostJoinClient();
  if (!take) return take.error().Message();
  // Checked in the helper, so a wrong route set fails the test even though "ok" is returned.
  EXPECT_EQ(take->RouteSet.Digest(), testing::PostJoinRouteSet().Digest());
  take->Client->Close();
  return "ok";
}

// The suite bears the name of the type under test, so the type itself goes by the alias
// Continuation here.
class LoginContinuation : public testing::PreparedStoreFixture {
 public:
  // A continuation from the activation of a fresh enrolment, post-Join or not.
  Continuation Activated(bool post_join) {
    const testing::Enrolments& e = enrolments();
    // The same flag picks the enrolment's route set and the activation call below, so the two
    // agree: both with routes or both without.
    chain_ = enrolments().Make(
        ChainOptions{.route_set = post_join ? testing::PostJoinRouteSet().Bytes() : base::Bytes{}});
    SavePair(chain_);
    auto activation = post_join ? store_->ActivatePreparedForPostJoinLogin(
                                      chain_.enrollment_id, chain_.run.receipt_bytes, e.agent(),
                                      e.agent_private(), e.companion_binding(),
                                      testing::PostJoinRouteSet(), Now())
                                : store_->ActivatePreparedForLogin(
                                      chain_.enrollment_id, chain_.run.receipt_bytes, e.agent(),
                                      e.agent_private(), e.companion_binding(), Now());
    EXPECT_TRUE(activation) << Message(activation);
    // A failed activation gives an empty handle, on which every call is refused, so the test
    // reports failures instead of reading a missing value.
    return activation ? activation->Continuation : Continuation();
  }
  // Meaningful only after Activated has filled chain_.
  Id Handle() const { return Array32(chain_.run.consent.LoginHandle); }

  Chain chain_;
};

TEST_F(LoginContinuation, Takes) {
  // The flag selects the kind of activation; run receives the fixture too, for cases that need the
  // vault or a client of their own.
  struct Case {
    const char* name;
    bool post_join;
    std::function<void(LoginContinuation&, const Continuation&)> run;
  };
  const std::vector<Case> cases = {
      {"plain take of a post-Join continuation uses it up", true,
       [](auto&, const Continuation& c) {
         // The sealed routes do not fit a plain take. That is found only after the state is used
         // up, so the fitting take that follows fails as well.
         EXPECT_EQ(Plain(c), kUnavailable);
         EXPECT_EQ(PostJoin(c), kUnavailable);
       }},
      {"post-Join take of a plain continuation uses it up", false,
       [](auto&, const Continuation& c) {
         // The mirror case: without routes the post-Join take fails, and the plain one can no
         // longer succeed.
         EXPECT_EQ(PostJoin(c), kUnavailable);
         EXPECT_EQ(Plain(c), kUnavailable);
       }},
      {"second take", false,
       [](auto&, const Continuation& c) {
         EXPECT_EQ(Plain(c), "ok");
         EXPECT_EQ(Plain(c), kUnavailable);
         // A copy of the handle shares the state.
         Continuation copy = c;
         // The copy was made after the first take and still finds the state used up.
         EXPECT_EQ(PostJoin(copy), kUnavailable);
       }},
      {"take while the routes are in use, then after", true,
       [](auto&, const Continuation& c) {
         EXPECT_EQ(Message(c.WithPostJoinRoutes([&](const csppostjoin::PreparedRouteSet& routes) {
                     EXPECT_EQ(routes.Digest(), testing::PostJoinRouteSet().Digest());
                     // Called from inside the callback, so it must return a refusal at once and
                     // not wait on the mutex.
                     EXPECT_EQ(PostJoin(c), kUnavailable);
                     EXPECT_EQ(
                         Message(c.WithPostJoinRoutes(
                             [](const csppostjoin::PreparedRouteSet&) { return base::Ok(); })),
                         "Agent post-Join routes unavailable");
                     return base::Ok();
                   })),
                   "ok");
         // Succeeds because the take refused during the callback did not use the handle up.
         EXPECT_EQ(PostJoin(c), "ok");
       }},
      {"Close during the callback revokes it", true,
       [](auto&, const Continuation& c) {
         auto result =
             c.WithPostJoinRoutes([&](const csppostjoin::PreparedRouteSet&) -> base::Status {
               c.Close();
               return base::Fail("relay unavailable");
             });
         // The callback's error stands on the first line, the revocation on the second.
         EXPECT_EQ(Message(result), "relay unavailable\nAgent post-Join routes revoked");
         EXPECT_EQ(PostJoin(c), kUnavailable);
         EXPECT_EQ(Message(c.WithPostJoinRoutes(
                       [](const csppostjoin::PreparedRouteSet&) { return base::Ok(); })),
                   "Agent post-Join routes unavailable");
       }},
      {"Close during a callback that succeeded", true,
       [](auto&, const Continuation& c) {
         auto result = c.WithPostJoinRoutes([&](const csppostjoin::PreparedRouteSet&) {
           c.Close();
           return base::Ok();
         });
         // The callback returned success, yet the caller must not rely on the routes, so only the
         // revocation is reported.
         EXPECT_EQ(Message(result), "Agent post-Join routes revoked");
       }},
      {"routes of a plain continuation", false,
       [](auto&, const Continuation& c) {
         EXPECT_EQ(Message(c.WithPostJoinRoutes(
                       [](const csppostjoin::PreparedRouteSet&) { return base::Ok(); })),
                   "Agent post-Join routes unavailable");
         EXPECT_EQ(Message(c.WithPostJoinRoutes(nullptr)), "Agent post-Join routes unavailable");
         // Neither of the refused route calls above spends the handle.
         EXPECT_EQ(Plain(c), "ok");
       }},
      {"handover from the vault", true,
       [](auto&, const Continuation& c) {
         auto take = c.TakePostJoinHandoverClients();
         ASSERT_TRUE(take) << Message(take);
         take->Client->Close();
         EXPECT_EQ(take->RouteSet.Digest(), testing::PostJoinRouteSet().Digest());
         // The credential has not logged in yet, so there is no primary channel to stand beside.
         EXPECT_EQ(Message(take->Additional.TakeClient()),
                   "Agent additional channel primary unavailable");
         // Another text than the first time: the failed load had already used the additional
         // handle up, so the vault is not asked again.
         EXPECT_EQ(Message(take->Additional.TakeClient()),
                   "Agent additional channel continuation unavailable");
       }},
      {"handover of a plain continuation", false,
       [](auto&, const Continuation& c) {
         // The plain handle fails the check for routes inside the take, but the caller sees the
         // handover text.
         EXPECT_EQ(Message(c.TakePostJoinHandoverClients()),
                   "Agent handover login continuation unavailable");
       }},
      {"handover with a prepared client", false,
       [](LoginContinuation& t, const Continuation&) {
         // The client is loaded directly from the store; the case leaves the continuation it was
         // given unused.
         auto client = t.store_->LoadClient(t.Handle());
         ASSERT_TRUE(client) << Message(client);
         auto prepared = cspagentvault::newPreparedClientContinuation(std::move(*client),
                                                                      testing::PostJoinRouteSet());
         ASSERT_TRUE(prepared) << Message(prepared);
         EXPECT_EQ(Message(prepared->TakePostJoinHandoverClients()),
                   "Agent handover login continuation unavailable");
         // The next case shows this take succeeding on a fresh handle, so here it fails because
         // the refused handover closed the client and spent the handle.
         EXPECT_EQ(PostJoin(*prepared), kUnavailable);
       }},
      {"prepared client taken with its routes", false,
       [](LoginContinuation& t, const Continuation&) {
         auto client = t.store_->LoadClient(t.Handle());
         ASSERT_TRUE(client) << Message(client);
         auto prepared = cspagentvault::newPreparedClientContinuation(std::move(*client),
                                                                      testing::PostJoinRouteSet());
         ASSERT_TRUE(prepared);
         EXPECT_EQ(PostJoin(*prepared), "ok");
       }},
      {"vault load error still uses it up", false,
       [](LoginContinuation& t, const Continuation& c) {
         // Deleting after the activation works as a trigger because the client is loaded at the
         // take and not when the handle is created.
         t.Delete(credentialRecordID(t.Handle()));
         // The vault's own error comes through unchanged, unlike in a handover.
         EXPECT_EQ(Plain(c), "Agent credential unavailable");
         EXPECT_EQ(Plain(c), kUnavailable);
       }},
      {"Close twice, and Close after a take", false,
       [](auto&, const Continuation& c) {
         auto client = c.TakeClient();
         ASSERT_TRUE(client) << Message(client);
         c.Close();
         c.Close();
         // Closing the handle does not reach a client that was already taken: it is still in its
         // prepared state.
         EXPECT_EQ((*client)->State(), csploginflow::kPrepared);
         (*client)->Close();
       }},
      {"take after Close", true,
       [](auto&, const Continuation& c) {
         c.Close();
         EXPECT_EQ(PostJoin(c), kUnavailable);
         // The handover has its own text for a closed handle, where the post-Join take gives the
         // general one.
         EXPECT_EQ(Message(c.TakePostJoinHandoverClients()),
                   "Agent handover login continuation unavailable");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new enrolment in a reset fixture, so the record deleted by one case is not
    // missing in the next.
    Reset();
    const Continuation continuation = Activated(c.post_join);
    c.run(*this, continuation);
    // Closes whatever the case left open; for cases that closed the handle themselves it is one
    // more harmless repeat.
    continuation.Close();
  }
}

TEST_F(LoginContinuation, CreationAndEmptyHandles) {
  const testing::Enrolments& e = enrolments();
  Id handle;
  handle.fill(0x21);
  const csppostjoin::PreparedRouteSet none;
  // Each refusal changes one argument of the accepted call further down: a zero handle, no store,
  // and then the agent's binding in the Companion's place.
  EXPECT_EQ(Message(cspagentvault::newLoginContinuation(store_, none, Id{}, e.agent(),
                                                        e.companion_binding())),
            "Agent login continuation rejected");
  EXPECT_EQ(Message(cspagentvault::newLoginContinuation(nullptr, none, handle, e.agent(),
                                                        e.companion_binding())),
            "Agent login continuation rejected");
  EXPECT_EQ(
      Message(cspagentvault::newLoginContinuation(store_, none, handle, e.agent(), e.agent())),
      "Agent login continuation rejected");
  // This test saved no credential under the 0x21 handle, yet creation succeeds, since the vault is
  // asked only at the take.
  EXPECT_EQ(Message(cspagentvault::newLoginContinuation(store_, none, handle, e.agent(),
                                                        e.companion_binding())),
            "ok");
  EXPECT_EQ(
      Message(cspagentvault::newPreparedClientContinuation(nullptr, testing::PostJoinRouteSet())),
      "Agent prepared login continuation rejected");

  // A default-constructed handle has no state at all: takes and route calls are refused, and Close
  // does nothing.
  const Continuation empty;
  EXPECT_EQ(Plain(empty), kUnavailable);
  EXPECT_EQ(Message(empty.WithPostJoinRoutes(
                [](const csppostjoin::PreparedRouteSet&) { return base::Ok(); })),
            "Agent post-Join routes unavailable");
  empty.Close();
  const AdditionalChannelContinuation additional;
  EXPECT_EQ(Message(additional.TakeClient()), "Agent additional channel continuation unavailable");
  additional.Close();
}

TEST_F(LoginContinuation, CloseFromAnotherThreadWhileTheCallbackRuns) {
  const Continuation continuation = Activated(true);
  // The two promises fix the order: the callback starts, the other thread closes the handle, and
  // only then does the callback return. If Close waited for the callback, each would wait for the
  // other and the test would hang.
  std::promise<void> entered, closed;
  std::thread closer([&] {
    entered.get_future().wait();
    continuation.Close();
    closed.set_value();
  });
  auto result = continuation.WithPostJoinRoutes([&](const csppostjoin::PreparedRouteSet&) {
    entered.set_value();
    // Close does not wait for the callback: the continuation's lock is free while it runs.
    closed.get_future().wait();
    return base::Ok();
  });
  // The thread uses the promises and the handle by reference, so it must end before they go out of
  // scope.
  closer.join();
  // The callback itself returned success; the revocation comes from the check made after it.
  EXPECT_EQ(Message(result), "Agent post-Join routes revoked");
  EXPECT_EQ(PostJoin(continuation), kUnavailable);
}

}  // namespace
}  // namespace cspagentvault_continuation_test
