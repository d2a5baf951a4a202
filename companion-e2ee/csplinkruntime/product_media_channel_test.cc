// The media channel of a product session: who may prepare one, the lifetime that its watcher
// ends on the session's stepped clock, signalling with the test Companion, the Registry's node
// recommendation and the refusal of a participant whose owner can never give it up.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_media_fixture.h"

namespace csplinkruntime {
namespace {

using testing::Text;

// One text stands for a refused channel, lifetime, signal or node recommendation, so a matching
// message alone does not tell which check refused. The tests add a request count or a neighbouring
// accepted case to pin that down.
const std::string kSignalingRejected = "media signaling rejected";

// A complete start request that the session accepts as it stands. Refusal tests copy it and spoil
// one thing, so it must stay acceptable or those rows would pass for the wrong reason.
cspapplication::MediaSignalRequest Start() {
  return {.Action = "start",
          .StreamID = std::string(32, 'a'),
          .Kind = "video",
          .SDP = "v=0\r\n",
          .Codec = "vp8",
          .Capture = "native-pipewire",
          .FPS = 30,
          .BitrateMbps = 8};
}

// Stop and status carry no offer, so SDP, codec, capture, frame rate and bitrate keep their
// defaults. The stream ID is the one in Start, so these requests speak of the same stream.
cspapplication::MediaSignalRequest Plain(std::string action) {
  return {.Action = std::move(action), .StreamID = std::string(32, 'a'), .Kind = "video"};
}

class ProductMediaChannelTest : public testing::ProductMediaFixture {
 protected:
  // A failure here is recorded with EXPECT and comes back as a null pointer, because a function
  // that returns a value cannot use ASSERT. Callers check for null before they go on.
  std::shared_ptr<PreparedProductMediaChannel> Channel() {
    auto channel = session_->PrepareMediaChannel();
    EXPECT_TRUE(channel) << Text(channel);
    return channel.value_or(nullptr);
  }
};

TEST_F(ProductMediaChannelTest, OnlyACompanionRouteThatStillLivesPreparesAChannel) {
  struct Row {
    const char* what;
    std::string endpoint;
    std::optional<continuous::WallTime> expires;
    bool prepared;
  };
  // The first and last rows share an endpoint, so only the expiry can explain their different
  // results. The two middle rows have no expiry, so the endpoint alone decides them.
  const Row rows[] = {
      {"one byte after the colon", "companion:x", std::nullopt, true},
      {"nothing after the colon", "companion:", std::nullopt, false},
      {"the Mobile-carried route", "hybrid:companion-1", std::nullopt, false},
      {"an expiry already reached", "companion:x", Issue(), false},
  };
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession(
        {}, row.expires, [&](productConnectedSession& c) { c.endpoint = row.endpoint; }));
    // Text gives "ok" for a success and the error's message otherwise, so one comparison covers
    // both outcomes.
    EXPECT_EQ(Text(session_->PrepareMediaChannel()), row.prepared ? "ok" : kSignalingRejected)
        << row.what;
    // Each row opens a session of its own, so the previous one is taken down by hand. gtest runs
    // the fixture's TearDown once more after the body, which therefore has to tolerate a session
    // that is already gone.
    ProductSessionFixture::TearDown();
  }
}

// The application route is left as the fixture makes it, a route that the other tests prepare
// channels on. The refusal for "mobile" therefore shows that a direct route, once present, is the
// one judged, with no falling back to the application route.
TEST_F(ProductMediaChannelTest, ADirectRouteMustBeACompanionsWhateverTheApplicationRoute) {
  for (const std::string type : {"mobile", "companion"}) {
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession({}, std::nullopt, [&](productConnectedSession& c) {
      // A fatal failure inside the lambda returns from the lambda only. The outer
      // ASSERT_NO_FATAL_FAILURE sees it and ends the test.
      ASSERT_NO_FATAL_FAILURE(Route(direct_, {}, run_dir_));
      c.direct = direct_->adopted->client;
      c.directBulk = direct_->adopted->bulk;
      c.directInfo = direct_->adopted->projection;
      c.directInfo.endpoint.type = type;
      // The direct route has its own expiry, set an hour ahead so that the endpoint type is the
      // only thing that can cause a refusal.
      c.directInfo.session.expires_at = linkapi::FormatTime(Issue() + 1h);
    }));
    auto channel = session_->PrepareMediaChannel();
    EXPECT_EQ(Text(channel), type == "companion" ? "ok" : kSignalingRejected) << type;
    // The channel has to hold the direct client, since its lifetime follows the client it holds.
    if (channel) EXPECT_EQ((*channel)->application, direct_->adopted->client);
    ProductSessionFixture::TearDown();
  }
}

TEST_F(ProductMediaChannelTest, TheLifetimeEndsWithTheChannel) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession({}, Issue() + 1h));
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  std::ostringstream printed;
  printed << *channel;
  EXPECT_EQ(printed.str(), "TW Media channel [redacted]");

  // At the expiry by the Registry's time, at the next tick.
  auto at_expiry = channel->Lifetime(base::Context::Background());
  ASSERT_TRUE(at_expiry) << Text(at_expiry);
  // The watcher must be waiting on the stepped clock before the clock moves, or the step could
  // pass it by. The second wait, after the step, shows that the watcher has made its check and
  // waits again, which gives the Done check below its meaning.
  ASSERT_NO_FATAL_FAILURE(WaitForTick());
  clock_->Advance(kMediaChannelTick);
  ASSERT_NO_FATAL_FAILURE(WaitForTick());
  EXPECT_FALSE(at_expiry->first.Done()) << "a current channel's lifetime goes on";
  // The Registry's time and the stepped clock are moved separately. Passing the expiry changes
  // what the watcher will find, and the tick after it makes the watcher look.
  time_->Set(Issue() + 1h, Issue() + 1h + 100ms);
  clock_->Advance(kMediaChannelTick);
  // This wait has no time limit, so a lifetime that failed to end would show as a hanging test and
  // not as a failed expectation.
  at_expiry->first.Wait();
  at_expiry->second();
  EXPECT_FALSE(session_->mediaChannelCurrent(*channel));
  // The same channel cannot be given a second lifetime once its expiry has passed.
  EXPECT_EQ(Text(channel->Lifetime(base::Context::Background())), kSignalingRejected);
}

TEST_F(ProductMediaChannelTest, TheLifetimeEndsAtOnceWithTheClientAndATickAfterClose) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  auto client_life = channel->Lifetime(base::Context::Background());
  ASSERT_TRUE(client_life) << Text(client_life);
  // No tick: the client's end ends it.
  connected_->application->Close();
  // The clock is not advanced before this wait, so it can return only if the client's end reaches
  // the lifetime directly. A watcher that noticed the end only at a tick would hang here.
  client_life->first.Wait();
  client_life->second();
  // The first half closed the client, so the second half needs a new session, channel and
  // lifetime.
  ProductSessionFixture::TearDown();

  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  channel = Channel();
  ASSERT_NE(channel, nullptr);
  auto close_life = channel->Lifetime(base::Context::Background());
  ASSERT_TRUE(close_life) << Text(close_life);
  ASSERT_NO_FATAL_FAILURE(WaitForTick());
  // The session's close leaves the client to the session; the next tick ends the lifetime.
  std::shared_ptr<ProductSession> session = session_;
  // The local shared pointer keeps the session object alive, so it can still be asked to signal
  // after its close.
  ASSERT_EQ(Text(session->Close()), "ok");
  clock_->Advance(kMediaChannelTick);
  close_life->first.Wait();
  close_life->second();
  // After the close, both ways in are refused: signalling through the session with the old
  // channel, and a recommendation asked of the channel itself.
  EXPECT_EQ(Text(session->SignalMedia(base::Context::Background(), channel, Start())),
            kSignalingRejected);
  EXPECT_EQ(Text(channel->RecommendMediaNode(base::Context::Background())), kSignalingRejected);
}

TEST_F(ProductMediaChannelTest, TheLifetimeEndsATickAfterTheConnectedSessionIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  auto life = channel->Lifetime(base::Context::Background());
  ASSERT_TRUE(life) << Text(life);
  ASSERT_NO_FATAL_FAILURE(WaitForTick());
  // The same client and endpoint on another connected session: only the binding changed.
  auto replacement = std::make_shared<productConnectedSession>();
  // Every part the channel could compare by value or by client is carried over, so a check of the
  // client, endpoint or expiry alone would still call the channel current. Only the identity of
  // the connected session differs.
  replacement->active = connected_->active;
  replacement->application = connected_->application;
  replacement->applicationBulk = connected_->applicationBulk;
  replacement->endpoint = connected_->endpoint;
  replacement->expiresAt = connected_->expiresAt;
  const auto replaced = session_->replaceConnectedForTesting(replacement);
  EXPECT_EQ(replaced, connected_);
  // The direct check sees the replacement at once, while the lifetime context goes on until its
  // watcher next looks. Code that needs the present state has to ask the check and not rely on the
  // context.
  EXPECT_FALSE(session_->mediaChannelCurrent(*channel));
  EXPECT_FALSE(life->first.Done()) << "nothing but the tick ends it";
  clock_->Advance(kMediaChannelTick);
  life->first.Wait();
  life->second();
  EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), channel, Start())),
            kSignalingRejected);
  // A channel of the connected session now in place lives on.
  EXPECT_EQ(Text(session_->PrepareMediaChannel()), "ok");
}

TEST_F(ProductMediaChannelTest, SignalsAreCheckedBeforeTheyAreSentAndTheirRepliesAfter) {
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  auto answered = session_->SignalMedia(base::Context::Background(), channel, Start());
  ASSERT_TRUE(answered) << Text(answered);
  EXPECT_EQ(answered->State, "answer");
  EXPECT_EQ(answered->Codec, "vp8");
  EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), channel, Plain("stop"))), "ok");
  EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), channel, Plain("status"))),
            "ok");

  // The count is taken after the three accepted signals, so any later growth would come from a
  // request in the table below.
  const size_t sent = primary_->companion->requests().size();
  // The numeric rows lie on both sides of the accepted values: 0 and 121 frames against 30, and 1
  // and 81 Mbps against 8. The files row changes two fields, because it is the combination with
  // Interactive that is tested.
  std::vector<std::pair<const char*, std::function<void(cspapplication::MediaSignalRequest&)>>>
      refused = {
          {"codec av1", [](auto& r) { r.Codec = "av1"; }},
          {"fps 0", [](auto& r) { r.FPS = 0; }},
          {"fps 121", [](auto& r) { r.FPS = 121; }},
          {"bitrate 1", [](auto& r) { r.BitrateMbps = 1; }},
          {"bitrate 81", [](auto& r) { r.BitrateMbps = 81; }},
          {"interactive files",
           [](auto& r) {
             r.Kind = "files";
             r.Interactive = true;
           }},
      };
  for (auto& [what, edit] : refused) {
    // A fresh copy for each row keeps one row's edit from leaking into the next.
    cspapplication::MediaSignalRequest request = Start();
    edit(request);
    EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), channel, request)),
              kSignalingRejected)
        << what;
  }
  EXPECT_EQ(primary_->companion->requests().size(), sent) << "nothing refused was sent";
  // A refused signal must leave no pending slot taken, since signals and credential requests draw
  // on the same small number of slots.
  EXPECT_EQ(session_->mediaPendingForTesting(), 0);
}

TEST_F(ProductMediaChannelTest, RepliesThatDoNotAnswerTheRequestAreRefused) {
  using companionapp::SignalFault;
  // Each fault is paired with the action whose reply it spoils. The wrong stream is tried with
  // both start and status, so the stream ID has to be checked for replies with and without an
  // answer.
  const std::tuple<const char*, SignalFault, cspapplication::MediaSignalRequest> rows[] = {
      {"status answered answer", SignalFault::kStatusAnswersAnswer, Plain("status")},
      {"stop answered connected", SignalFault::kStopAnswersConnected, Plain("stop")},
      {"start answered with another codec", SignalFault::kAnswerOtherCodec, Start()},
      {"start answered connected", SignalFault::kOfferNotAnswered, Start()},
      {"start answered for another stream", SignalFault::kOtherStream, Start()},
      {"status answered for another stream", SignalFault::kOtherStream, Plain("status")},
  };
  for (const auto& [what, fault, request] : rows) {
    companionapp::ApplicationOptions options;
    options.signal_fault = fault;
    // The fault is an option of the test Companion and is fixed when the session opens, so every
    // row needs a new session.
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession(std::move(options)));
    auto channel = Channel();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(Text(session_->SignalMedia(base::Context::Background(), channel, request)),
              kSignalingRejected)
        << what;
    // The signal did reach the Companion, so the refusal came from checking the reply. Without
    // this line, a request refused before sending would pass the test as well.
    EXPECT_EQ(primary_->companion->requests().back().Method, cspapplication::kMediaSignal) << what;
    ProductSessionFixture::TearDown();
  }
}

TEST_F(ProductMediaChannelTest, TheRegistryRecommendsANodeOrNone) {
  MediaPeer peer;
  ASSERT_TRUE(peer.started);
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  UseMediaPeer(peer, "turn-2");
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  // An error becomes an empty string here, which cannot equal the expected node.
  EXPECT_EQ(channel->RecommendMediaNode(base::Context::Background()).value_or(""), "turn-2");
  NoMediaNode();
  // Having no node has a message of its own, so a caller can tell it from a channel that is no
  // longer current or a recommendation that is not valid.
  EXPECT_EQ(Text(channel->RecommendMediaNode(base::Context::Background())),
            "no authenticated Media node available");
  // A recommendation that is no valid node is no recommendation either.
  UseMediaPeer(peer);
  EXPECT_EQ(Text(channel->RecommendMediaNode(base::Context::Background())), kSignalingRejected);
}

TEST_F(ProductMediaChannelTest, AParticipantNeedsAContextThatCanEnd) {
  MediaPeer peer;
  ASSERT_TRUE(peer.started);
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  UseMediaPeer(peer);
  auto channel = Channel();
  ASSERT_NE(channel, nullptr);
  // The background context can never be cancelled, so nobody could end a participant bound to it.
  // The arguments are those of the successful call below, which leaves the context as the only
  // reason for the refusal.
  EXPECT_EQ(Text(channel->AcquireMediaParticipant(base::Context::Background(), "turn-1", "auto", {},
                                                  300s)),
            "owned media participant unavailable");
  EXPECT_EQ(media_clients_.load(), 0) << "refused before any exchange";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // An unknown mode gives the same message as an unusable context. This call already has the
  // context that works below, so the mode is what is refused.
  EXPECT_EQ(Text(channel->AcquireMediaParticipant(ctx, "turn-1", "no-such-mode", {}, 300s)),
            "owned media participant unavailable");
  auto grant = channel->AcquireMediaParticipant(ctx, "turn-1", "auto", {}, 300s);
  ASSERT_TRUE(grant) << Text(grant);
  EXPECT_NE(grant->Participant, nullptr);
  // 300 s were asked for, but the granted time is set by the exchange, so only a floor is checked.
  EXPECT_GE(grant->Lifetime, 1s);
  EXPECT_TRUE(peer.SawRequest());
  cancel();
}

}  // namespace
}  // namespace csplinkruntime

namespace csplinkruntime {
namespace {

using testing::Text;

// tw-lab-fake-peer as the stream receiver: it offers, the offer reaches the test Companion through
// the session, the Companion's answer comes back, and its TURN participant comes from the
// session's credential exchange.
class ProductMediaReceiverTest : public testing::ProductMediaFixture {
 protected:
  // The script makes the order of the negotiation fixed. The peer reports ready, holds its offer
  // until one input has arrived, holds "connected" until a second has, and then stays until its
  // input closes, so ending the receiver is what lets it leave.
  worker::Spec PeerSpec() {
    worker::Spec spec;
    spec.Executable = TW_FAKE_PEER_PATH;
    spec.Env = std::vector<std::string>{"TW_FAKE_PEER_DIR=" + peer_dir_.path()};
    spec.StopTimeout = 10s;
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before the returned spec can start a process. A second call writes the same file
    // afresh.
    std::ofstream(peer_dir_.path() + "/script.1")
        << "print {\"type\":\"ready\"}\nawait-input 1\n"
           "print {\"type\":\"offer\",\"payload\":{\"sdp\":\"v=0 offer\",\"codec\":\"vp8\","
           "\"capture\":\"native-pipewire\",\"fps\":30,\"vbrMaxMbps\":10}}\n"
           "await-input 2\nprint {\"type\":\"connected\"}\nawait-eof\n";
    return spec;
  }
  // The file is read anew on each call, so a later call sees more input. A file that does not
  // exist yet gives an empty string.
  std::string PeerInput() {
    std::ifstream in(peer_dir_.path() + "/1.input");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  nativestream::TempDir peer_dir_;
};

TEST_F(ProductMediaReceiverTest, TheReceiverNegotiatesThroughTheSessionAndEndsWithIt) {
  MediaPeer media;
  ASSERT_TRUE(media.started);
  ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
  UseMediaPeer(media);
  auto channel = session_->PrepareMediaChannel();
  ASSERT_TRUE(channel) << Text(channel);
  // The same spec is accepted below with a callback, so the missing callback is what is refused
  // here.
  EXPECT_EQ(Text((*channel)->OpenReceiver(base::Context::Background(), PeerSpec(), nullptr)),
            "media signaling rejected");
  auto opened = (*channel)->OpenReceiver(base::Context::Background(), PeerSpec(),
                                         [] { return base::Status(base::Ok()); });
  ASSERT_TRUE(opened) << Text(opened);

  // SDP is left out because the offer comes from the peer. Codec, capture, frame rate and bitrate
  // match the offer in the script.
  cspapplication::MediaSignalRequest start{.Action = "start",
                                           .StreamID = std::string(32, 'b'),
                                           .Kind = "video",
                                           .Codec = "vp8",
                                           .Capture = "native-pipewire",
                                           .FPS = 30,
                                           .BitrateMbps = 10,
                                           .MediaNode = "turn-1",
                                           .ICE = "relay-udp"};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_EQ(Text(opened->receiver->Start(ctx, start, 0)), "ok");
  // The offer reached the Companion as a signal, and its answer reached the receiver.
  bool offered = false;
  // The permit request for the TURN participant went to the same Companion, so all requests are
  // searched for a media signal that carries the scripted offer.
  for (const auto& m : primary_->companion->requests()) {
    const std::string payload(m.Payload.begin(), m.Payload.end());
    offered |=
        m.Method == cspapplication::kMediaSignal && payload.find("v=0 offer") != std::string::npos;
  }
  EXPECT_TRUE(offered);
  // The peer's input is JSON text, so the line ending is looked for in its escaped form, a
  // backslash followed by a letter. The scripted offer has no such ending and cannot match by
  // accident.
  EXPECT_NE(PeerInput().find("v=0\\r\\n"), std::string::npos) << PeerInput();
  EXPECT_NE(PeerInput().find("relay-udp"), std::string::npos);
  EXPECT_TRUE(media.SawRequest()) << "the participant came from the credential exchange";

  // The session's close ends the receiver's work within a tick of the session's clock.
  auto lifecycle = opened->receiver->Lifecycle();
  ASSERT_NE(lifecycle, nullptr);
  ASSERT_NO_FATAL_FAILURE(WaitForTick());
  ASSERT_EQ(Text(session_->Close()), "ok");
  clock_->Advance(kMediaChannelTick);
  // The test's own context is still live here, so the event has to come from the end of the
  // session.
  auto ended = lifecycle->Receive(ctx);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Kind, "video");
  // A receiver whose lifetime ended takes no more work.
  EXPECT_EQ(Text(opened->receiver->Status(ctx, "video")), "media signaling rejected");

  // Called at once from two tasks and then again, it closes the receiver once.
  std::thread other([&] { opened->close(); });
  opened->close();
  other.join();
  EXPECT_EQ(opened->receiver->Lifecycle(), nullptr);
  opened->close();
  EXPECT_EQ(opened->receiver->Lifecycle(), nullptr);
  cancel();
}

}  // namespace
}  // namespace csplinkruntime
