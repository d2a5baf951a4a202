// The client over a socket pair after a real login against the test Companion.

#include "companion-e2ee/cspapplication/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/internal/turnaccess/test_permits.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/companion/application/application_companion.h"

namespace cspapplication {
namespace {

using companionapp::ApplicationCompanion;
using companionapp::ApplicationOptions;

using testing::Text;

base::Bytes Owned(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

Message Req(std::string id, Method method, std::string_view payload) {
  return Message{
      .Kind = kRequest, .RequestID = std::move(id), .Method = method, .Payload = Owned(payload)};
}

// Writes the identifier into both the envelope and the payload, since the client compares the two.
// A test that wants a mismatch has to change one of them afterwards.
Message CallReq(const std::string& id) {
  return Req(id, kCall,
             R"({"request_id":")" + id + R"(","operation":"companion_screenshot","arguments":{}})");
}

// A permit request valid at `now`, as the media receiver would send it.
base::Bytes PermitPayload(continuous::WallTime now) {
  turnaccess::Bytes32 binding;
  binding.fill(0xB1);
  auto encoded = turnaccess::EncodePermitRequest(
      now, turnaccess::testing::Parties().Request(now, "tw-registry-test", binding));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void. After a failure the caller gets an empty payload.
  EXPECT_TRUE(encoded);
  return encoded.value_or(base::Bytes{});
}

// Each test calls Open itself, so that it can choose how the Companion behaves. The Companion
// serves on its own thread while the test thread drives the client, and TearDown brings both to an
// end.
class LinkApplicationClient : public ::testing::Test {
 protected:
  // The steps build on each other: the login yields the descriptors and channels, the Companion
  // must be serving before the client talks to it, and Start comes last. A fatal assertion in here
  // only returns from Open, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Open(ApplicationOptions options = {}) {
    pair_ = std::make_unique<testing::LoggedInPair>();
    ASSERT_TRUE(pair_->ok()) << pair_->failure();
    companion_ = std::make_unique<ApplicationCompanion>(pair_->companion_channel(),
                                                        pair_->companion_fd(), options, &wall_);
    // The thread uses companion_, pair_ and served_ through `this`, so it has to be joined before
    // any of them is replaced or destroyed.
    serve_ = std::thread([this] {
      served_ = companion_->Serve();
      // A Companion that stops on a fault goes away, as a real one would.
      if (!served_) pair_->ShutdownCompanion();
    });
    auto client = Client::NewClient(pair_->TakeConnection(), pair_->TakeChannel(), &wall_);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    ASSERT_EQ(Text(client_->Start(base::Context::Background())), "ok");
  }
  // The client is closed first because the join waits for Serve to return. Both guards let this
  // run when nothing was opened, and after the join serve_ can take a new thread; assigning to one
  // still joinable would terminate the process.
  void TearDown() override {
    if (client_) client_->Close();
    if (serve_.joinable()) serve_.join();
  }

  // One clock for the client, the Companion and the permit payloads, so that a permit is made and
  // checked at the same time. It is declared first and so destroyed last, after the objects that
  // were given its address.
  continuous::FakeWallClock wall_{continuous::WallTime(std::chrono::seconds(1800000000))};
  std::unique_ptr<testing::LoggedInPair> pair_;
  std::unique_ptr<ApplicationCompanion> companion_;
  std::unique_ptr<Client> client_;
  std::thread serve_;
  base::Status served_ = base::Ok();
};

TEST_F(LinkApplicationClient, DiscoveryCatalogAndCallAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const base::Context ctx;
  auto discovery = client_->Request(ctx, Req("d-1", kDiscovery, "{}"));
  ASSERT_EQ(Text(discovery), "ok");
  EXPECT_EQ(discovery->Kind, kResponse);
  EXPECT_EQ(Text(ValidateDiscoveryResponse(discovery->Payload)), "ok");

  auto registry = agentapi::Load();
  ASSERT_TRUE(registry);
  // The catalog identifier is taken from the loaded registry, so this test need not change when
  // the catalogs do.
  auto catalogs = registry->EndpointCatalogs("companion");
  ASSERT_TRUE(catalogs && !catalogs->empty());
  auto catalog = client_->Request(
      ctx, Req("c-1", kCatalog, R"({"catalog_id":")" + catalogs->front().id + R"("})"));
  ASSERT_EQ(Text(catalog), "ok");

  auto call = client_->Request(ctx, CallReq("call-1"));
  ASSERT_EQ(Text(call), "ok");
  EXPECT_EQ(call->RequestID, "call-1");

  const std::string stream = "00112233445566778899aabbccddeeff";
  auto signal = client_->Request(
      ctx,
      Req("s-1", kMediaSignal,
          R"({"action":"start","stream_id":")" + stream +
              R"(","kind":"video","sdp":"v=0","codec":"vp9","capture":"native-pipewire","fps":30,"bitrate_mbps":8})"));
  ASSERT_EQ(Text(signal), "ok");

  auto answered = client_->Request(ctx, Message{.Kind = kRequest,
                                                .RequestID = "m-1",
                                                .Method = kMediaPermit,
                                                .Payload = PermitPayload(wall_.Now())});
  ASSERT_EQ(Text(answered), "ok");

  // A call whose payload names another request is refused before anything is sent.
  Message mismatched = CallReq("call-2");
  // Only the envelope changes; the payload still says call-2.
  mismatched.RequestID = "call-3";
  EXPECT_EQ(Text(client_->Request(ctx, mismatched)), "Link application client request rejected");
  // The five are d-1, c-1, call-1, s-1 and m-1. The refused call-3 never reached the Companion.
  EXPECT_EQ(companion_->requests().size(), 5u);

  // A checked call travels under its own identifier with the bytes it was checked in, and meets
  // the same identifier rules as any request.
  const Message plain = CallReq("call-4");
  auto checked = CheckCallRequest(plain.Payload);
  ASSERT_EQ(Text(checked), "ok");
  auto answer = client_->RequestCall(ctx, *checked);
  ASSERT_EQ(Text(answer), "ok");
  EXPECT_EQ(answer->RequestID, "call-4");
  ASSERT_EQ(companion_->requests().size(), 6u);
  // Compares the whole message, so a payload that was rewritten on the way, even into equivalent
  // JSON, would fail here.
  EXPECT_EQ(companion_->requests().back(), plain);
  // call-4 has been answered by now, so its identifier is refused as retained, not as active.
  EXPECT_EQ(Text(client_->RequestCall(ctx, *checked)),
            "retained request identifier reused locally");
}

TEST_F(LinkApplicationClient, ASeventeenthRequestIsBusyWhileSixteenWait) {
  ASSERT_NO_FATAL_FAILURE(Open({.hold = true}));
  std::vector<std::thread> waiters;
  // Sized before any thread starts, so that each waiter writes its own element without a lock and
  // nothing is reallocated. The elements are read only after the joins.
  std::vector<std::string> results(kMaxPending);
  auto wait = [&](size_t i) {
    // `i` is captured by value because the caller's loop variable moves on while the thread runs.
    waiters.emplace_back([&, i] {
      results[i] = Text(client_->Request(base::Context(), CallReq("w-" + std::to_string(i))));
    });
  };
  // The first request goes alone, and the test waits until the Companion holds it. Only then is
  // w-0 certain to be active when it is used again, with free places left so that the refusal
  // can't be the busy one.
  wait(0);
  companion_->WaitForHeld(1);
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("w-0"))),
            "active request identifier reused locally");
  for (size_t i = 1; i < kMaxPending; ++i) wait(i);
  // Without this wait w-extra could take a place before the last waiter did. It would then be held
  // like the others, and this thread would never get to AnswerHeld.
  companion_->WaitForHeld(kMaxPending);
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("w-extra"))),
            "Link application client is unavailable or busy");
  ASSERT_EQ(Text(companion_->AnswerHeld()), "ok");
  for (auto& waiter : waiters) waiter.join();
  for (const std::string& result : results) EXPECT_EQ(result, "ok");
  // The same kind of reuse as w-0 above, but after the answer: the identifier has moved from
  // active to retained, and the error text changes with it.
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("w-3"))),
            "retained request identifier reused locally");
}

// The retained identifiers form a window that drops the oldest. After r-0 to r-255 it is full.
// r-256 pushes out r-0, so r-0 is accepted again, and its answer in turn pushes out r-1. That
// leaves r-2 as the oldest one still refused.
TEST_F(LinkApplicationClient, TheLast256AnsweredIdentifiersAreRetained) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (size_t i = 0; i < kMaxRetained; ++i) {
    ASSERT_EQ(Text(client_->Request(base::Context(), CallReq("r-" + std::to_string(i)))), "ok");
  }
  // A refused reuse must not renew the entry. If it did, r-256 would push out r-1 instead, and r-0
  // would still be refused below.
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("r-0"))),
            "retained request identifier reused locally");
  ASSERT_EQ(Text(client_->Request(base::Context(), CallReq("r-256"))), "ok");
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("r-0"))), "ok");
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("r-2"))),
            "retained request identifier reused locally");
}

TEST_F(LinkApplicationClient, ACancelledWaiterEndsTheClientAndEveryWaiter) {
  ASSERT_NO_FATAL_FAILURE(Open({.hold = true}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::string first, second;
  std::thread a([&, ctx = ctx] { first = Text(client_->Request(ctx, CallReq("a"))); });
  std::thread b([&] { second = Text(client_->Request(base::Context(), CallReq("b"))); });
  // Both requests must have reached the Companion before the cancel, so that it meets two waiters
  // and not a request still to be sent.
  companion_->WaitForHeld(2);
  cancel();
  a.join();
  b.join();
  EXPECT_EQ(first, "context canceled");
  // The context of b was never cancelled. It gets this text because the cancellation of a ended
  // the whole client, and the cause is passed to everyone waiting.
  EXPECT_EQ(second, "context canceled");
  EXPECT_TRUE(client_->Done().Done());
  // A request made after the end gets the general text, not the cause.
  EXPECT_EQ(Text(client_->Request(base::Context(), CallReq("c"))),
            "Link application client is unavailable or busy");
}

TEST_F(LinkApplicationClient, PeerViolationsEndTheClient) {
  struct Case {
    const char* name;
    ApplicationOptions options;
    Message request;
    const char* want;
  };
  // Two cases can share this request and its identifier because each case runs on a new client,
  // which retains nothing yet.
  const Message permit_request{.Kind = kRequest,
                               .RequestID = "m-1",
                               .Method = kMediaPermit,
                               .Payload = PermitPayload(wall_.Now())};
  // The two permit cases fail at different checks: one byte over the limit is refused for its
  // size, while 64 bytes get past that check and fail as a permit.
  const Case cases[] = {
      {"unknown correlation",
       {.unknown_correlation = true},
       Req("x-1", kDiscovery, "{}"),
       "unexpected Link application response correlation"},
      {"other method",
       {.other_method = true},
       Req("x-2", kDiscovery, "{}"),
       "unexpected Link application response correlation"},
      {"permit too large",
       {.permit_response_bytes = kMaxPermitResponse + 1},
       permit_request,
       "Link application server role or response rejected"},
      {"permit not signed",
       {.permit_response_bytes = 64},
       permit_request,
       "Link application Media response scope rejected"},
      {"bulk without receiver",
       {.unsolicited_bulk = true},
       CallReq("x-3"),
       "Link application bulk receive failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's client and thread before Open replaces them. In the first round
    // there is nothing to end.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Open(c.options));
    EXPECT_EQ(Text(client_->Request(base::Context(), c.request)), c.want);
    EXPECT_TRUE(client_->Done().Done());
  }
}

// An error answer is a normal outcome of Request: the result is ok, the code and text are in the
// message, and the client stays usable. Only violations of the protocol end it.
TEST_F(LinkApplicationClient, AnErrorResponseArrivesAsAMessage) {
  ASSERT_NO_FATAL_FAILURE(Open({.error_code = "BACKPRESSURE"}));
  auto response = client_->Request(base::Context(), CallReq("e-1"));
  ASSERT_EQ(Text(response), "ok");
  EXPECT_EQ(response->ErrorCode, "BACKPRESSURE");
  EXPECT_EQ(response->ErrorMessage, "Channel is busy; retry later.");
  EXPECT_FALSE(client_->Done().Done());
}

// Builds its clients without Open, because it needs one that has not been started. The texts tell
// the states apart: before Start a request is "rejected", after Close the client is "unavailable
// or busy".
TEST_F(LinkApplicationClient, LifecycleRefusalsAndCloseTwice) {
  testing::LoggedInPair pair;
  ASSERT_TRUE(pair.ok()) << pair.failure();
  EXPECT_EQ(Text(Client::NewClient(nullptr, pair.TakeChannel())),
            "Link application client configuration rejected");
  testing::LoggedInPair second;
  ASSERT_TRUE(second.ok());
  auto client = Client::NewClient(second.TakeConnection(), second.TakeChannel());
  ASSERT_TRUE(client);
  EXPECT_EQ(Text((*client)->Request(base::Context(), CallReq("early"))),
            "Link application client request rejected");
  // The payload is checked without a client, so the same checked call serves before Start and
  // after Close.
  auto checked = CheckCallRequest(CallReq("early").Payload);
  ASSERT_TRUE(checked);
  EXPECT_EQ(Text((*client)->RequestCall(base::Context(), *checked)),
            "Link application client request rejected");
  EXPECT_EQ(Text((*client)->SendBulk(base::Context(), cspbulk::Message{})),
            "Link application bulk sender unavailable");
  EXPECT_EQ(Text((*client)->SetBulkReceiver(nullptr)), "Link application bulk receiver rejected");
  ASSERT_EQ(Text((*client)->Start(base::Context())), "ok");
  EXPECT_EQ(Text((*client)->Start(base::Context())), "Link application client start rejected");
  (*client)->Close();
  (*client)->Close();
  EXPECT_TRUE((*client)->Done().Done());
  EXPECT_EQ(Text((*client)->Request(base::Context(), CallReq("late"))),
            "Link application client is unavailable or busy");
  EXPECT_EQ(Text((*client)->RequestCall(base::Context(), *checked)),
            "Link application client is unavailable or busy");
}

}  // namespace
}  // namespace cspapplication
