/*
 * Exercises the record layer over socket pairs, and the handshake and candidate choice over
 * loopback TCP. RawRecord builds wire bytes without using writeRecord, so that lengths, nonces and
 * keys can be made wrong one at a time, and Receiving reads them back. FakeSender plays the remote
 * end against connectDirect, while the test of acceptConnection's handshake dials in and plays the
 * receiver itself. Peers that block run in std::async. SetTransitPlatform acts outside any one
 * transport, so the tests that call it put the default back.
 */
#include "stream-tools/wormhole/transit.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>

#include <future>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace wormhole {
namespace {

// Bytes 0, 1, 2 and so on: a fixed key lets both ends of a test derive matching subkeys without
// passing any around.
Key TestKey() {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i);
  return key;
}

std::pair<TcpConnPtr, TcpConnPtr> Pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<TcpConn>(base::UniqueFd(fds[0])),
          std::make_unique<TcpConn>(base::UniqueFd(fds[1]))};
}

// A record as a sender writes it, with any nonce and any length field.
base::Bytes RawRecord(uint64_t nonce_value, base::ByteSpan plaintext,
                      std::optional<uint32_t> length = std::nullopt) {
  Key key = DeriveKey(TestKey(), "transit_record_sender_key");
  uint8_t nonce[24] = {};
  // The counter sits big-endian in the last eight bytes: 258 gives nonce[22] = 1 and nonce[23] =
  // 2, and the first sixteen stay zero.
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<uint8_t>(nonce_value >> (8 * i));
  base::Bytes box = SecretboxSeal(plaintext, base::ByteSpan(nonce, 24), key);
  // The length counts nonce and box but not its own four bytes: for "x" the box is 17 bytes, so
  // the field holds 41 and the record takes 45 on the wire.
  uint32_t l = length.value_or(static_cast<uint32_t>(24 + box.size()));
  base::Bytes out = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                     static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
  out.insert(out.end(), nonce, nonce + 24);
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

// The read purpose matches the key RawRecord seals with; a reader with the purposes the other way
// round cannot open those records.
transportCryptor Receiving(TcpConnPtr conn) {
  return transportCryptor(std::move(conn), TestKey(), "transit_record_sender_key",
                          "transit_record_receiver_key");
}

TEST(TransitRecordTest, LengthBounds) {
  struct Case {
    uint32_t length;
    bool accepted;
  } cases[] = {{39, false}, {40, true}, {67108865, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto [a, b] = Pair();
    // Only the length field varies; the body behind it stays a valid empty record of 40 bytes. So
    // 39 is one short of nonce plus tag, and 67108865 is one above the limit.
    base::Bytes record = RawRecord(0, {}, c.length);
    ASSERT_FALSE(a->Write(record).err);
    a->Shutdown();
    auto reader = Receiving(std::move(b));
    auto got = reader.readRecord();
    EXPECT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error().Message());
    if (!c.accepted) EXPECT_TRUE(base::Is(got.error(), ErrInvalidRecord));
    if (c.accepted) EXPECT_TRUE(got->empty());
  }
}

TEST(TransitRecordTest, TheLargestRecordIsAccepted) {
  auto [a, b] = Pair();
  transportCryptor writer(std::move(a), TestKey(), "transit_record_receiver_key",
                          "transit_record_sender_key");
  // This is 67108824 bytes, which with 24 for the nonce and 16 for the tag reaches the limit of
  // 67108864 exactly.
  base::Bytes plain(kMaxRecordLength - 24 - crypto_secretbox_MACBYTES, 0x5a);
  // The write runs on its own thread because a record this large does not fit the socket's buffer:
  // it can finish only while the reader below drains it.
  auto written = std::async(std::launch::async, [&] { return writer.writeRecord(plain); });
  auto reader = Receiving(std::move(b));
  auto got = reader.readRecord();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), plain.size());
  EXPECT_TRUE(written.get());
}

TEST(TransitRecordTest, NoncesMustCountUp) {
  auto [a, b] = Pair();
  for (uint64_t n : {0, 1, 2, 2}) ASSERT_FALSE(a->Write(RawRecord(n, base::AsBytes("x"))).err);
  ASSERT_FALSE(a->Write(RawRecord(3, base::AsBytes("x"))).err);
  auto reader = Receiving(std::move(b));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.readRecord()) << i;
  auto repeated = reader.readRecord();
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(base::Is(repeated.error(), ErrOutOfOrderRecord));
  // The failure sticks, though the next record on the wire would be in order again.
  auto later = reader.readRecord();
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrOutOfOrderRecord));

  auto [c, d] = Pair();
  ASSERT_FALSE(c->Write(RawRecord(1, base::AsBytes("skipped 0"))).err);
  auto skipped = Receiving(std::move(d)).readRecord();
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(base::Is(skipped.error(), ErrOutOfOrderRecord));
}

TEST(TransitRecordTest, WrongKeyFailsToDecrypt) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Write(RawRecord(0, base::AsBytes("data"))).err);
  // The nonce 0 is in order and the length is valid, so the swapped purposes alone cause the
  // failure: the tag does not verify under the other key.
  transportCryptor reader(std::move(b), TestKey(), "transit_record_receiver_key",
                          "transit_record_sender_key");
  auto got = reader.readRecord();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDecryptFailed));
}

TEST(TransitHintsTest, CandidatesAreDistinctBoundedAndBracketed) {
  Json transit = {{"abilities-v1", Json::array()}, {"hints-v1", Json::array()}};
  for (int i = 0; i < 70; ++i) {
    transit["hints-v1"].push_back(
        {{"type", "direct-tcp-v1"}, {"hostname", "10.0.0." + std::to_string(i)}, {"port", 1}});
    if (i == 3) transit["hints-v1"].push_back(transit["hints-v1"].back());  // a duplicate
  }
  auto direct = fileTransport::Candidates(transit, false);
  ASSERT_EQ(direct.size(), kMaxCandidates);
  EXPECT_EQ(direct[3], "10.0.0.3:1");
  EXPECT_EQ(direct[4], "10.0.0.4:1");
  // Direct hints at the top level count only for the direct list; relay addresses are taken from
  // the nested list of a relay-v1 hint.
  EXPECT_TRUE(fileTransport::Candidates(transit, true).empty());

  Json relay = {{"hints-v1",
                 {{{"type", "relay-v1"},
                   {"hints",
                    {{{"type", "direct-tcp-v1"}, {"hostname", "::1"}, {"port", 4001}},
                     {{"type", "tor-tcp-v1"}, {"hostname", "x.onion"}, {"port", 80}}}}}}}};
  // The tor-tcp-v1 hint is passed over, and the IPv6 host gets brackets so that its own colons
  // stay apart from the one before the port.
  EXPECT_EQ(fileTransport::Candidates(relay, true), std::vector<std::string>{"[::1]:4001"});
  EXPECT_TRUE(fileTransport::Candidates(relay, false).empty());
}

// A peer chooses the types of its members: one of another type is no hint, never an exception.
TEST(TransitHintsTest, MembersOfAnotherTypeAreNoHint) {
  const Json transit = Json::parse(R"({"hints-v1": [
      {"type": "direct-tcp-v1", "hostname": "::1", "type": 4000},
      {"type": "direct-tcp-v1", "hostname": 7, "port": 1},
      {"type": "relay-v1", "hints": [{"type": ["direct-tcp-v1"], "hostname": "h", "port": 1},
                                     {"type": "direct-tcp-v1", "hostname": "r", "port": 2}]}]})");
  // A host of another type is no host, as when it is absent.
  EXPECT_EQ(fileTransport::Candidates(transit, false), std::vector<std::string>{":1"});
  EXPECT_EQ(fileTransport::Candidates(transit, true), std::vector<std::string>{"r:2"});
}

TEST(TransitHintsTest, HandshakeLines) {
  Key key = TestKey();
  EXPECT_TRUE(std::regex_match(senderHandshakeHeader(key),
                               std::regex("transit sender [0-9a-f]{64} ready\n\n")));
  EXPECT_TRUE(std::regex_match(receiverHandshakeHeader(key),
                               std::regex("transit receiver [0-9a-f]{64} ready\n\n")));
  std::string relay = relayHandshakeHeader(key, RandHex(8));
  EXPECT_TRUE(
      std::regex_match(relay, std::regex("please relay [0-9a-f]{64} for side [0-9a-f]{16}\n")));
  EXPECT_NE(senderHandshakeHeader(key), senderHandshakeHeader(DeriveKey(key, "other")));
}

TEST(TransitHintsTest, SenderOffersItsListenerAndTheRelay) {
  TransitPlatform platform;
  platform.listen_host = "127.0.0.1";
  platform.local_addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  SetTransitPlatform(platform);
  fileTransport sender(TestKey(), "app", "");
  ASSERT_TRUE(sender.listen());
  auto msg = sender.makeTransitMsg(true);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["abilities-v1"],
            Json::array({Json{{"type", "direct-tcp-v1"}}, Json{{"type", "relay-v1"}}}));
  ASSERT_EQ((*msg)["hints-v1"].size(), 1u);
  EXPECT_EQ((*msg)["hints-v1"][0]["hostname"], "192.0.2.7");
  auto receiver = fileTransport(TestKey(), "app", "").makeTransitMsg(false);
  EXPECT_TRUE((*receiver)["hints-v1"].empty());
  SetTransitPlatform(TransitPlatform{});
}

// A fake sender on loopback: accepts one connection and runs the sender's side of the handshake.
struct FakeSender {
  std::unique_ptr<TcpListener> listener = *TcpListener::Listen("127.0.0.1");
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener->Port()); }
  // The sender speaks first, waits for a full receiver line and then answers go or nevermind. The
  // line's bytes are counted, not compared. A null result means that accepting failed, as when the
  // listener is closed, or that the receiver hung up before its line was complete.
  TcpConnPtr Serve(const Key& key, bool go) {
    auto conn = listener->Accept();
    if (!conn) return nullptr;
    (void)(*conn)->Write(base::AsBytes(senderHandshakeHeader(key)));
    std::string want = receiverHandshakeHeader(key);
    base::Bytes got(want.size());
    if (!(*conn)->ReadFull(got)) return nullptr;
    (void)(*conn)->Write(base::AsBytes(std::string(go ? "go\n" : "nevermind\n")));
    return std::move(*conn);
  }
};

TEST(TransitConnectTest, OneCandidateWinsAndTheOtherIsClosed) {
  Key key = TestKey();
  FakeSender s1, s2;
  auto served1 = std::async(std::launch::async, [&] { return s1.Serve(key, true); });
  auto served2 = std::async(std::launch::async, [&] { return s2.Serve(key, true); });
  // s1 is listed twice but accepts a single connection; the repeated hint must collapse into one
  // candidate.
  Json transit = {
      {"hints-v1",
       {{{"type", "direct-tcp-v1"}, {"hostname", "127.0.0.1"}, {"port", s1.listener->Port()}},
        {{"type", "direct-tcp-v1"}, {"hostname", "127.0.0.1"}, {"port", s1.listener->Port()}},
        {{"type", "direct-tcp-v1"}, {"hostname", "127.0.0.1"}, {"port", s2.listener->Port()}}}}};
  fileTransport receiver(key, "app", "");
  auto conn = receiver.connectDirect(base::Context(), transit);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_NE(*conn, nullptr);
  // The loser is closed, during its handshake or after it; the winner still carries data.
  ASSERT_FALSE((*conn)->Write(base::AsBytes("w")).err);
  int carrying = 0;
  // A candidate cut before it even connected leaves its fake sender waiting; closing ends that.
  s1.listener->Close();
  s2.listener->Close();
  TcpConnPtr served[2] = {served1.get(), served2.get()};
  // The winner's end reads the w; the loser's end gets an error from Read, or is null if its
  // handshake was cut. A count of 1 therefore means exactly one live connection.
  for (TcpConnPtr& s : served) {
    if (!s) continue;
    uint8_t byte = 0;
    base::IoResult r = s->Read(base::MutableByteSpan(&byte, 1));
    if (!r.err && byte == 'w') ++carrying;
  }
  EXPECT_EQ(carrying, 1);
}

TEST(TransitConnectTest, RefusalAndWrongKeyGiveNoConnectionAndNoError) {
  Key key = TestKey();
  FakeSender refusing, wrong_key;
  auto r1 = std::async(std::launch::async, [&] { return refusing.Serve(key, false); });
  auto r2 =
      std::async(std::launch::async, [&] { return wrong_key.Serve(DeriveKey(key, "x"), true); });
  Json transit = {
      {"hints-v1",
       {{{"type", "direct-tcp-v1"}, {"hostname", "127.0.0.1"}, {"port", refusing.listener->Port()}},
        {{"type", "direct-tcp-v1"},
         {"hostname", "127.0.0.1"},
         {"port", wrong_key.listener->Port()}}}}};
  fileTransport receiver(key, "app", "");
  auto conn = receiver.connectDirect(base::Context(), transit);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(*conn, nullptr);
  r1.get();
  wrong_key.listener->Close();
  r2.get();
}

TEST(TransitConnectTest, SenderAcceptsTheFirstGoodHandshake) {
  TransitPlatform platform;
  platform.listen_host = "127.0.0.1";
  SetTransitPlatform(platform);
  Key key = TestKey();
  fileTransport sender(key, "app", "");
  ASSERT_TRUE(sender.listen());
  // listen() has bound its socket by now, so the default platform can come back before the accept
  // runs.
  SetTransitPlatform(TransitPlatform{});
  std::string address = "127.0.0.1:" + std::to_string(sender.ListenPort());
  auto accepted = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(20));
    auto r = sender.acceptConnection(ctx);
    cancel();
    return r;
  });
  // A receiver with the wrong key is dropped without an answer.
  auto wrong = DialTcp(base::Context(), address);
  ASSERT_TRUE(wrong);
  std::string sender_hs = senderHandshakeHeader(key);
  base::Bytes got(sender_hs.size());
  ASSERT_TRUE((*wrong)->ReadFull(got));
  EXPECT_EQ(base::AsText(got), sender_hs);
  ASSERT_FALSE((*wrong)->Write(base::AsBytes(receiverHandshakeHeader(DeriveKey(key, "x")))).err);
  uint8_t byte;
  // The dropped peer sees the stream end instead of go, while the same acceptConnection call keeps
  // waiting for the next one.
  EXPECT_TRUE((*wrong)->Read(base::MutableByteSpan(&byte, 1)).err);
  // The right key gets "go" and is the accepted connection.
  auto right = DialTcp(base::Context(), address);
  ASSERT_TRUE(right);
  ASSERT_TRUE((*right)->ReadFull(got));
  ASSERT_FALSE((*right)->Write(base::AsBytes(receiverHandshakeHeader(key))).err);
  base::Bytes go(3);
  ASSERT_TRUE((*right)->ReadFull(go));
  EXPECT_EQ(base::AsText(go), "go\n");
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_NE(*conn, nullptr);
  // Later connections find the listener closed.
  EXPECT_FALSE(DialTcp(base::Context(), address));
}

TEST(TransitConnectTest, AcceptEndsWithItsDeadline) {
  fileTransport sender(TestKey(), "app", "");
  ASSERT_TRUE(sender.listen());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // Cancelling before the call makes the outcome independent of timing: accept has to notice a
  // context that is already done.
  cancel();
  auto r = sender.acceptConnection(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

// A candidate that takes the connection and never answers the handshake holds the receiver until
// the clock handed to the transport reaches the 5 s bound; then there is no connection and no
// error.
TEST(TransitConnectTest, ASilentCandidateEndsAtTheBoundOfTheClockHandedIn) {
  Key key = TestKey();
  // Nothing calls Serve on this one. The kernel completes the TCP connection from the listen
  // backlog, so the dial succeeds and only the handshake hangs.
  FakeSender silent;
  auto clock = std::make_shared<continuous::FakeClock>();
  fileTransport receiver(key, "app", "", clock);
  Json transit = {{"hints-v1",
                   {{{"type", "direct-tcp-v1"},
                     {"hostname", "127.0.0.1"},
                     {"port", silent.listener->Port()}}}}};
  auto conn = std::async(std::launch::async,
                         [&] { return receiver.connectDirect(base::Context(), transit); });
  // Time may move only once the 5 s wait is registered; advanced earlier, the bound would be
  // counted from the later time and the last step would fall short of it.
  ASSERT_TRUE(clock->WaitForPending({kCandidateTimeout}));
  clock->Advance(kCandidateTimeout - std::chrono::nanoseconds(1));
  // At 4.999999999 s the call must still be running; the last nanosecond completes the 5 s.
  EXPECT_EQ(conn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->Advance(std::chrono::nanoseconds(1));
  auto got = conn.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, nullptr);
}

}  // namespace
}  // namespace wormhole
