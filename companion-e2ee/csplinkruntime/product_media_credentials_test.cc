// Media credentials of a product session: the permit request prepared for a node, the
// Companion's signed permit checked against the connection, and the session request carried by the
// Registry's media credential client to the independent media access service.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_media_fixture.h"

namespace csplinkruntime {
namespace {

using testing::MediaPeer;
using testing::Text;

const std::string kRejected = "Media session admission rejected";
const std::string kUnavailable = "Media Relay credential issuer unavailable";

class ProductMediaCredentialsTest : public testing::ProductMediaFixture {};

TEST_F(ProductMediaCredentialsTest, NodeIDsAndLifetimes) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  struct Row {
    std::string node;
    std::chrono::nanoseconds lifetime;
    bool accepted;
  };
  const Row rows[] = {
      {"a", 600s, true},   {"a-._", 600s, true},
      {"9z", 1s, true},    {std::string(64, 'n'), 1s, true},
      {"-a", 600s, false}, {"A1", 600s, false},
      {"", 600s, false},   {std::string(65, 'n'), 600s, false},
      {"a", 999ms, false}, {"a", 600s + 1ns, false},
  };
  for (const Row& row : rows) {
    auto prepared = session_->PrepareMediaCredentials(row.node, row.lifetime);
    EXPECT_EQ(Text(prepared), row.accepted ? "ok" : kRejected)
        << row.node.size() << " bytes, " << row.lifetime.count() << " ns";
  }

  // What a prepared request asks for, and what it shows of itself.
  auto prepared = session_->PrepareMediaCredentials("turn-1", 30s);
  ASSERT_TRUE(prepared) << Text(prepared);
  const turnaccess::PermitRequest& r = prepared->request;
  EXPECT_EQ(r.Domain, "TW Application Media permit request v1");
  EXPECT_EQ(r.NodeID, "turn-1");
  EXPECT_TRUE(std::ranges::equal(r.ControllerFingerprint, agent_.Fingerprint));
  EXPECT_EQ(r.ParticipantKey, r.ControllerFingerprint);
  EXPECT_EQ(r.TransportBinding, turnaccess::Bytes32{});
  EXPECT_TRUE(r.Audience.empty());
  const int64_t issued = continuous::UnixMS(Issue()) / 1000;
  EXPECT_EQ(r.IssuedAtSeconds, issued);
  EXPECT_EQ(r.ExpiresAtSeconds, issued + 30);
  EXPECT_NE(r.RequestID, turnaccess::Bytes32{});
  std::ostringstream printed;
  printed << *prepared;
  EXPECT_EQ(printed.str(), "TW Media request [redacted]");
}

TEST_F(ProductMediaCredentialsTest, TheSessionsExpiryBoundsTheRequest) {
  // The session ends 90.7 s after the issue time; the request ends with it, in whole seconds.
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession({}, Issue() + 90700ms));
  auto prepared = session_->PrepareMediaCredentials("turn-1", 600s);
  ASSERT_TRUE(prepared) << Text(prepared);
  EXPECT_EQ(prepared->request.ExpiresAtSeconds, continuous::UnixMS(Issue() + 90700ms) / 1000);
  EXPECT_TRUE(session_->mediaRequestCurrent(*prepared));

  // Once the Registry's time reaches that second, the request is spent and no new one is made.
  time_->Set(Issue() + 90s, Issue() + 91s);
  EXPECT_FALSE(session_->mediaRequestCurrent(*prepared));
  EXPECT_EQ(Text(session_->RequestMediaCredentials(base::Context::Background(), *prepared)),
            kRejected);
  EXPECT_EQ(Text(session_->PrepareMediaCredentials("turn-1", 1s)), kRejected);
}

TEST_F(ProductMediaCredentialsTest, CredentialsForTheCompanionsPermit) {
  MediaPeer peer;
  ASSERT_TRUE(peer.started);
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  UseMediaPeer(peer);
  auto prepared = session_->PrepareMediaCredentials("turn-1", 300s);
  ASSERT_TRUE(prepared) << Text(prepared);
  auto credentials = session_->RequestMediaCredentials(base::Context::Background(), *prepared);
  ASSERT_TRUE(credentials) << Text(credentials);
  EXPECT_EQ(credentials->NodeID, "turn-1");
  EXPECT_FALSE(credentials->URLs.empty());
  EXPECT_TRUE(peer.SawRequest());
  EXPECT_EQ(session_->mediaPendingForTesting(), 0);

  // A request prepared before the session closed is spent with it.
  auto before_close = session_->PrepareMediaCredentials("turn-1", 300s);
  ASSERT_TRUE(before_close);
  ASSERT_EQ(Text(session_->Close()), "ok");
  EXPECT_EQ(Text(session_->RequestMediaCredentials(base::Context::Background(), *before_close)),
            kRejected);
  EXPECT_EQ(Text(session_->PrepareMediaCredentials("turn-1", 300s)), kRejected);
}

TEST_F(ProductMediaCredentialsTest, APermitThatDoesNotFitTheConnectionSendsNoSessionRequest) {
  using companionapp::PermitFault;
  const std::pair<const char*, PermitFault> faults[] = {
      {"another controller product", PermitFault::kOtherControllerProduct},
      {"another target release", PermitFault::kOtherTargetRelease},
      {"a participant of neither side", PermitFault::kForeignParticipant},
      {"an expiry past the grant", PermitFault::kExpiryPastGrant},
  };
  for (const auto& [what, fault] : faults) {
    MediaPeer peer;
    ASSERT_TRUE(peer.started);
    companionapp::ApplicationOptions options;
    options.permit_fault = fault;
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession(std::move(options)));
    UseMediaPeer(peer);
    auto prepared = session_->PrepareMediaCredentials("turn-1", 300s);
    ASSERT_TRUE(prepared) << Text(prepared);
    EXPECT_EQ(Text(session_->RequestMediaCredentials(base::Context::Background(), *prepared)),
              kRejected)
        << what;
    EXPECT_EQ(primary_->companion->requests().back().Method, cspapplication::kMediaPermit) << what;
    EXPECT_FALSE(peer.SawRequest()) << what;
    ProductSessionFixture::TearDown();
  }
}

TEST_F(ProductMediaCredentialsTest, TheSeventeenthMediaOperationFindsNoIssuer) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  // Each request stops where it would first reach out, until the test lets it go.
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;
  bool go = false;
  factory_hook_ = [&]() -> base::Status {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
    return base::Fail("released by the test");
  };
  std::vector<std::thread> held;
  std::vector<std::string> results(kMediaPendingMax);
  for (int i = 0; i < kMediaPendingMax; ++i) {
    held.emplace_back([&, i] {
      auto prepared = session_->PrepareMediaCredentials("turn-1", 300s);
      results[i] =
          prepared ? Text(session_->RequestMediaCredentials(base::Context::Background(), *prepared))
                   : Text(prepared);
    });
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting == kMediaPendingMax; });
  }
  const size_t asked = primary_->companion->requests().size();
  auto prepared = session_->PrepareMediaCredentials("turn-1", 300s);
  ASSERT_TRUE(prepared) << Text(prepared);
  EXPECT_EQ(Text(session_->RequestMediaCredentials(base::Context::Background(), *prepared)),
            kUnavailable);
  EXPECT_EQ(media_clients_.load(), kMediaPendingMax);
  // Signalling counts among the same 16.
  auto channel = session_->PrepareMediaChannel();
  EXPECT_TRUE(channel) << Text(channel);
  const cspapplication::MediaSignalRequest status{
      .Action = "status", .StreamID = std::string(32, 'a'), .Kind = "video"};
  if (channel) {
    EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), *channel, status)),
              "media signaling rejected");
  }
  EXPECT_EQ(primary_->companion->requests().size(), asked);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  changed.notify_all();
  for (std::thread& t : held) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "released by the test");
  EXPECT_EQ(session_->mediaPendingForTesting(), 0);
}

TEST_F(ProductMediaCredentialsTest, TheRequestsClientEndingCancelsTheExchange) {
  // The media service holds its reply, so the client ends while the exchange waits on the
  // Registry's side, past the Companion's permit.
  MediaPeer peer({"hold"});
  ASSERT_TRUE(peer.started);
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  UseMediaPeer(peer);
  auto prepared = session_->PrepareMediaCredentials("turn-1", 300s);
  ASSERT_TRUE(prepared) << Text(prepared);
  std::string result;
  std::thread request([&] {
    result = Text(session_->RequestMediaCredentials(base::Context::Background(), *prepared));
  });
  // The Companion's permit was signed for the session request, which waits at the service.
  ASSERT_TRUE(peer.WaitForRequest());
  connected_->application->Close();
  request.join();
  peer.Release();
  EXPECT_NE(result, "ok");
  EXPECT_FALSE(session_->mediaRequestCurrent(*prepared));
  EXPECT_EQ(session_->mediaPendingForTesting(), 0);
}

}  // namespace
}  // namespace csplinkruntime
