// The envelope framing over a loopback pair, and the replies of a scripted relay that the relay
// server never sends.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspproductadmission/rejection.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/framedrelay/test_support.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace framedrelay {
namespace {

namespace asio = boost::asio;
using cspcarrier::RunTask;

// Builds a frame without going through Connection, so tests can send payloads its Write would
// refuse and compare its output with independent bytes. The length counts the payload alone, not
// the prefix.
base::Bytes RawFrame(std::string_view payload) {
  uint8_t prefix[relaywire::kFrameLengthSize];
  relaywire::PutFrameLength(static_cast<uint32_t>(payload.size()), prefix);
  base::Bytes out(prefix, prefix + sizeof prefix);
  base::Append(out, base::AsBytes(payload));
  return out;
}

// Returns only when a read reports an error, the end of the stream included, so the sending side
// must be closed or half-closed first or this waits for ever.
Task<base::Bytes> ReadToEnd(cspcarrier::Connection& conn) {
  base::Bytes all;
  uint8_t chunk[4096];
  while (true) {
    base::IoResult r = co_await conn.Read(chunk);
    // Appended before the error is looked at, since one read may bring both bytes and an error.
    all.insert(all.end(), chunk, chunk + r.count);
    if (r.err) co_return all;
  }
}

// The limit is 16 MiB (16777216): that value passes and one more fails. Zero is not a limit of
// nothing but selects the default of 2 MiB (2097152), while a negative value is refused.
TEST(FramedRelayConnection, DirectMaximumBounds) {
  boost::asio::io_context io;
  struct Case {
    int64_t maximum;
    bool ok;
    int64_t effective;
  };
  for (const Case& c : std::vector<Case>{
           {16777216, true, 16777216}, {16777217, false, 0}, {-1, false, 0}, {0, true, 2097152}}) {
    auto direct = WrapDirect(
        std::make_unique<cspcarrier::FakeConnection>(io.get_executor(), std::nullopt), c.maximum);
    EXPECT_EQ(bool(direct), c.ok) << c.maximum;
    if (direct) EXPECT_EQ((*direct)->maximum(), c.effective);
    if (!direct) EXPECT_EQ(direct.error().Message(), "bounded direct connection required");
  }
  // A missing connection comes back as a failed result, even with a maximum that is otherwise
  // valid.
  auto none = WrapDirect(nullptr, 0);
  EXPECT_FALSE(none);
}

TEST(FramedRelayConnection, EnvelopeOfExactlyTheMaximumIsWrittenOneMoreIsNot) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    const std::string at_maximum =
        R"({"version":1,"kind":"offer","payload":{"name":"aaaa","step":0}})";
    // The text is 63 bytes long and becomes the maximum. The length prefix does not count towards
    // it, or the first write below would already fail.
    auto conn = WrapDirect(std::move(left), static_cast<int64_t>(at_maximum.size()));
    EXPECT_TRUE(conn);
    const base::Context ctx;
    EXPECT_TRUE(co_await (*conn)->Write(ctx, kKindOffer, Hello{"aaaa", 0}));
    // One more letter in the name makes 64 bytes against a maximum of 63.
    auto over = co_await (*conn)->Write(ctx, kKindOffer, Hello{"aaaaa", 0});
    EXPECT_FALSE(over);
    if (!over) EXPECT_EQ(over.error().Message(), "bounded relay envelope required");
    // The kind is checked as well as the size: this payload would fit, but "hello" is no envelope
    // kind.
    auto unknown = co_await (*conn)->Write(ctx, "hello", Hello{"a", 0});
    EXPECT_FALSE(unknown);
    if (!unknown) EXPECT_EQ(unknown.error().Message(), "framed relay connection unavailable");
    EXPECT_TRUE(co_await (*conn)->CloseWrite());
    // Closing the write side a second time succeeds and changes nothing.
    EXPECT_TRUE(co_await (*conn)->CloseWrite());
    auto closed = co_await (*conn)->Write(ctx, kKindOffer, Hello{"a", 0});
    EXPECT_FALSE(closed);
    if (!closed) EXPECT_TRUE(base::Is(closed.error(), ErrWriteDirectionClosed));
    // Exactly one frame arrives, which shows that the three refused writes put no bytes on the
    // wire, not even a prefix. The half-close above is what lets ReadToEnd return.
    EXPECT_EQ(co_await ReadToEnd(*right), RawFrame(at_maximum));
    // Reads go on after the half-close.
    (void)co_await right->Write(RawFrame(R"({"version":1,"kind":"offer","payload":{"name":"b"}})"));
    Hello got;
    EXPECT_TRUE(co_await (*conn)->Read(ctx, kKindOffer, &got));
    EXPECT_EQ(got.name, "b");
    // Refused writes are reported to their caller but not recorded as a failure of the connection.
    EXPECT_FALSE((*conn)->Err());
  }());
}

// A payload handed over as a tree is written as it stands, its members in their order.
TEST(FramedRelayConnection, TreePayloadsKeepTheirBytes) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    const base::Context ctx;
    jsonrecord::Tree payload = jsonrecord::Tree::object();
    // "z" goes in before "a" so that an encoder that sorts members would be noticed; the accented
    // letter shows whether text is written as UTF-8 or as an escape.
    payload["z"] = jsonrecord::Tree::array({1, 2.5, "x\u00e9"});
    payload["a"] = nullptr;
    EXPECT_TRUE(co_await (*conn)->WriteTree(ctx, kKindOffer, payload));
    EXPECT_TRUE(co_await (*conn)->WriteTree(ctx, kKindKeepalive, jsonrecord::Tree::object()));
    EXPECT_TRUE(co_await (*conn)->CloseWrite());
    // The literal is cut in three because a raw string does not interpret \x escapes; the middle
    // part supplies the two UTF-8 bytes of the accented letter.
    base::Bytes want = RawFrame(R"({"version":1,"kind":"offer","payload":{"z":[1,2.5,"x)"
                                "\xC3\xA9"
                                R"("],"a":null}})");
    base::Append(want, RawFrame(R"({"version":1,"kind":"keepalive","payload":{}})"));
    EXPECT_EQ(co_await ReadToEnd(*right), want);
  }());
}

TEST(FramedRelayConnection, RefusedEnvelopesLeaveTheConnectionUsable) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    const base::Context ctx;
    struct Case {
      std::string frame;
      // Empty when the read is expected to succeed.
      std::string want;
    };
    // Wrong version, missing or null payload, a second value behind the envelope, text that is not
    // JSON and an unexpected kind share one error. A payload whose member has the wrong type gets
    // another, since the envelope itself was accepted.
    const std::vector<Case> cases = {
        {R"({"version":2,"kind":"offer","payload":{"name":"x"}})",
         "relay envelope binding rejected"},
        {R"({"version":1,"kind":"offer"})", "relay envelope binding rejected"},
        {R"({"version":1,"kind":"offer","payload":null})", "relay envelope binding rejected"},
        {R"({"version":1,"kind":"offer","payload":{}} {})", "relay envelope binding rejected"},
        {R"(not json)", "relay envelope binding rejected"},
        {R"({"version":1,"kind":"server-hello","payload":{}})", "relay envelope binding rejected"},
        {R"({"version":1,"kind":"offer","payload":{"name":7}})", "relay envelope payload rejected"},
        // Names in any letter case and members the record does not know.
        {R"({"VERSION":1,"Kind":"offer","extra":[1],"Payload":{"NAME":"ok","more":true}})", ""},
    };
    // The cases share one connection, so each refused frame must be consumed to its end. Leftover
    // bytes would be taken for the next length prefix, and the accepted case at the end would
    // fail.
    for (const Case& c : cases) {
      (void)co_await right->Write(RawFrame(c.frame));
      // Fresh for each case, so no name from an earlier read can satisfy the check.
      Hello got;
      auto read = co_await (*conn)->Read(ctx, kKindOffer, &got);
      if (c.want.empty()) {
        EXPECT_TRUE(read) << c.frame;
        EXPECT_EQ(got.name, "ok");
      } else {
        EXPECT_FALSE(read) << c.frame;
        if (!read) EXPECT_EQ(read.error().Message(), c.want) << c.frame;
      }
      EXPECT_FALSE((*conn)->Done()) << c.frame;
    }
    // A zero-length frame ends the connection with a recorded failure.
    (void)co_await right->Write(base::Bytes(4, 0));
    Hello got;
    auto read = co_await (*conn)->Read(ctx, kKindOffer, &got);
    EXPECT_FALSE(read);
    // Unlike the refused envelopes above, a bad frame length is fatal: Done turns true and Err
    // keeps the cause for later callers.
    EXPECT_TRUE((*conn)->Done());
    auto err = (*conn)->Err();
    EXPECT_TRUE(err && base::Is(*err, relaywire::ErrFrameSizeRejected));
  }());
}

TEST(FramedRelayConnection, WaitFirstByteLeavesTheByteForTheRead) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    const base::Context ctx;
    (void)co_await right->Write(
        RawFrame(R"({"version":1,"kind":"secure-frame","payload":{"request_id":"q"}})"));
    // Returns once data has arrived but must not consume it. If the byte were lost, the length
    // prefix of the next read would be shifted by one.
    EXPECT_TRUE(co_await (*conn)->WaitFirstByte(ctx));
    // Hands the record back in the result instead of filling an argument, and needs no kind
    // because it is fixed to secure frames.
    auto frame = co_await (*conn)->ReadSecureFrame<SecureFrame>(ctx);
    EXPECT_TRUE(frame);
    if (frame) EXPECT_EQ(frame->RequestID, "q");
    EXPECT_TRUE(co_await (*conn)->WriteSecureFrame(ctx, Secure("q", "response")));
    // An ended cancellation is recorded and ends the connection.
    auto [ended, cancel] = base::Context::WithCancel(base::Context());
    // Cancelled before the wait begins, so this covers a context that has already ended; the next
    // test cancels one while a read is outstanding.
    cancel();
    auto waited = co_await (*conn)->WaitFirstByte(ended);
    EXPECT_FALSE(waited);
    EXPECT_TRUE((*conn)->Done());
    auto err = (*conn)->Err();
    EXPECT_TRUE(err && base::Is(*err, base::ErrCanceled));
  }());
}

TEST(FramedRelayConnection, CancellingABlockedReadEndsIt) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    // The peer end is held to the end of the test though nothing is sent on it. Closing it could
    // end the read by end of stream, and the cancellation would go untested.
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    Hello got;
    // Spawned as a task of its own, because awaiting the read directly would leave nobody to call
    // cancel.
    Spawned<base::Status> reading(co_await asio::this_coro::executor,
                                  (*conn)->Read(ctx, kKindOffer, &got));
    // Nothing was sent, so the read is blocked until the cancellation.
    EXPECT_FALSE(reading.ready());
    cancel();
    // Awaiting here suspends this task, which gives the read the chance to finish with the
    // cancellation.
    base::Status read = co_await reading.Get();
    EXPECT_FALSE(read);
    if (!read) EXPECT_TRUE(base::Is(read.error(), base::ErrCanceled)) << read.error().Message();
    // A cancelled read ends the whole connection, not just the one call, so a caller cannot retry
    // with a new context.
    EXPECT_TRUE((*conn)->Done());
    (void)right;
  }());
}

TEST(FramedRelayConnection, KeepaliveStopsQuietlyAfterHalfClose) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    // Keepalives tick on this clock, so they come due when the test advances it and no real time
    // has to pass.
    auto clock = std::make_shared<continuous::FakeClock>();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    (*conn)->StartKeepalive(ctx, clock);
    clock->Advance(kKeepaliveInterval);
    auto peer = WrapDirect(std::move(right), 0);
    // The peer sees the keepalive as an envelope of its own kind.
    (void)co_await (*conn)->Write(ctx, kKindOffer, Hello{"after", 1});
    Hello got;
    // Asking for an offer also works when a keepalive lies in front of it, since reads skip that
    // kind.
    EXPECT_TRUE(co_await (*peer)->Read(ctx, kKindOffer, &got));
    EXPECT_EQ(got.name, "after");
    EXPECT_TRUE(co_await (*conn)->CloseWrite());
    // This tick comes due when the write side is already closed. The refused keepalive must not
    // count as a connection failure, because the read direction is still in use.
    clock->Advance(kKeepaliveInterval);
    // The peer fails on the end of the stream; waiting for that also lets other tasks on the
    // io_context run before the state is checked.
    EXPECT_FALSE(co_await (*peer)->Read(ctx, kKindOffer, &got));  // the half-close
    EXPECT_FALSE((*conn)->Done());
    EXPECT_FALSE((*conn)->Err());
    // The keepalive loop runs under this context, so cancelling it releases the loop from waiting
    // for another tick.
    cancel();
  }());
}

TEST(FramedRelayConnection, DirectStreamStartsWithWhatCameBehindTheLastEnvelope) {
  boost::asio::io_context io;
  RunTask(io, []() -> Task<void> {
    auto [left, right] = co_await SocketPair();
    auto conn = WrapDirect(std::move(left), 0);
    // Envelope and tail go out in one write, so the connection may take in bytes beyond the
    // envelope while reading it.
    base::Bytes both = RawFrame(R"({"version":1,"kind":"client-finish","payload":{"name":"f"}})");
    base::Append(both, base::AsBytes("tail"));
    (void)co_await right->Write(both);
    const base::Context ctx;
    Hello got;
    EXPECT_TRUE(co_await (*conn)->Read(ctx, kKindClientFinish, &got));
    // The stream must begin with any bytes the connection has already buffered. Handing over just
    // the socket would lose "tail" whenever it arrived together with the envelope.
    auto stream = (*conn)->TakeDirectStream();
    EXPECT_TRUE(stream);
    // Ownership passes once; a second owner would compete for the same bytes.
    auto again = (*conn)->TakeDirectStream();
    EXPECT_FALSE(again);
    if (!again) EXPECT_EQ(again.error().Message(), "direct protocol stream already transferred");
    uint8_t buf[4];
    EXPECT_TRUE(co_await cspcarrier::ReadFull(**stream, buf));
    EXPECT_EQ(base::AsText(buf), "tail");
    (void)(*stream)->Close();
    EXPECT_TRUE((*conn)->Done());
  }());
}

// A relay that answers the first line with a fixed reply and remembers the line.
struct ScriptedRelay {
  // Port 0 lets the system choose a free port, which address() then reads back from the acceptor.
  explicit ScriptedRelay(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  // Serves a single connection and then ends, so each case needs a relay of its own. The reply is
  // taken by value because the coroutine is spawned detached and keeps its own copy.
  Task<void> Serve(std::string reply) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf in;
    boost::system::error_code ec;
    co_await asio::async_read_until(socket, in, '\n',
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Copies all that was buffered, and async_read_until may read past the newline. Comparing the
    // line exactly therefore also notices bytes sent along behind it.
    line.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Ends the reply with an end of stream, so a client that expects more than was scripted gets
    // an error and does not wait.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::ip::tcp::acceptor acceptor;
  std::string line;
};

using cspproductrelease::testing::NewBody;
using cspproductrelease::testing::ReleaseKey;
using cspproductrelease::testing::SignBody;

// One fixed key signs both products, and each admission trusts exactly that key, so the two sides
// accept each other's signatures.
const ReleaseKey& Maker() {
  static const ReleaseKey key = ReleaseKey::FromByte(0x21);
  return key;
}

// Signs a release body, verifies it with the same key and wraps the outcome, so tests get an
// admission that passed the ordinary verification.
cspproductadmission::Admission AdmissionFor(std::string_view product, uint64_t release,
                                            std::vector<cspproductrelease::Requirement> reqs) {
  auto local = cspproductrelease::Verify(
      SignBody(NewBody(product, release, base::Bytes(32, 7), Maker(), std::move(reqs)), Maker()),
      Maker().public_key);
  EXPECT_TRUE(local);
  return cspproductadmission::Admission{*local, {Maker().public_key}};
}

TEST(FramedRelayScripted, RegistrationReplies) {
  // The link product names tw-relay with 2 as its requirement, and relay_product is built as
  // tw-relay at release 2 to meet it.
  const auto link = AdmissionFor("tw-link", 5, {{"tw-relay", 2}});
  const auto relay_product = AdmissionFor("tw-relay", 2, {});
  // Serves as the whole reply in the table, with nothing added.
  const std::string signed_ack(base::AsText(relay_product.Acknowledgement()));
  const std::string unavailable = "Relay registration is unavailable";
  const std::string rejected = "Relay registration was rejected";
  struct Case {
    std::string reply;
    // Whether dial is given the link admission. With it a bare "OK" is not enough; without it a
    // signed acknowledgement is refused.
    bool admitted;
    std::string want;  // empty: registered
    // Stays empty where the failure has no registration code, as when the relay's release could
    // not be authenticated.
    std::string code;
  };
  // Refusals are matched as whole lines: "registration unavailable" is unavailable, but with "
  // now" behind it falls to rejected. The size limit counts the complete line: "OK " (3), 12284
  // letters and the newline make 12288 and reach the authentication; 12285 letters make 12289 and
  // are rejected first.
  const std::vector<Case> cases = {
      {"OK\n", false, "", ""},
      {"ERR registration unavailable\n", false, unavailable, std::string(kCodeUnavailable)},
      {"ERR registration expired\n", false, unavailable, std::string(kCodeUnavailable)},
      {"ERR locator unavailable\n", false, unavailable, std::string(kCodeUnavailable)},
      {"ERR registration unavailable now\n", false, rejected, std::string(kCodeRejected)},
      {"ERR route already registered\n", false, rejected, std::string(kCodeRejected)},
      {"OK more\n", false, rejected, std::string(kCodeRejected)},
      {"OK\r\n", false, rejected, std::string(kCodeRejected)},
      {"OK " + std::string(12284, 'x') + "\n", false, rejected, std::string(kCodeRejected)},
      {signed_ack, false, rejected, std::string(kCodeRejected)},
      {signed_ack, true, "", ""},
      {"OK\n", true, "tw-relay product release could not be authenticated", ""},
      {"ERR registration expired\n", true, unavailable, std::string(kCodeUnavailable)},
      // 12288 bytes reach the admission's check; one more is refused before it.
      {"OK " + std::string(12284, 'x') + "\n", true,
       "tw-relay product release could not be authenticated", ""},
      {"OK " + std::string(12285, 'x') + "\n", true, rejected, std::string(kCodeRejected)},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    ScriptedRelay relay(io);
    // This only queues the relay's task; it starts when RunTask runs the io_context, side by side
    // with the dial.
    asio::co_spawn(io, relay.Serve(c.reply), asio::detached);
    auto conn = RunTask(io, dial(base::Context(), relay.address(), "controller", "route-handle", "",
                                 0, {}, c.admitted ? &link : nullptr));
    // The same line is sent with and without an admission, and an empty locator adds no field. The
    // 12-character handle also shows that dial leaves the length check to the relay.
    EXPECT_EQ(relay.line, "TW-RELAY/1 frame controller route-handle\n");
    if (c.want.empty()) {
      EXPECT_TRUE(conn) << c.reply.substr(0, 40) << conn.error().Message();
      continue;
    }
    // Stops the test if a refused case registered after all, because the lines below read the
    // error.
    ASSERT_FALSE(conn) << c.reply.substr(0, 40);
    EXPECT_EQ(conn.error().Message(), c.want) << c.reply.substr(0, 40);
    EXPECT_EQ(RegistrationCode(conn.error()), c.code) << c.reply.substr(0, 40);
  }
}

TEST(FramedRelayScripted, ResolveReplies) {
  const auto link = AdmissionFor("tw-link", 5, {{"tw-relay", 2}});
  const auto relay_product = AdmissionFor("tw-relay", 2, {});
  const std::string token = relay_product.Envelope();
  // The two accepted lengths are the bounds for a handle, 24 and 128; the table tries 23 and 129
  // as well.
  const std::string h24(24, 'a');
  const std::string h128(128, 'b');
  struct Case {
    std::string reply;
    bool admitted;
    std::string want;  // empty: "locator unavailable"
  };
  // A handle with an upper-case letter is refused. The third field must be absent without an
  // admission and present with one, and a single character appended to the token already spoils
  // it.
  const std::vector<Case> cases = {
      {"OK " + h24 + "\n", false, h24},
      {"OK " + h128 + "\n", false, h128},
      {"OK " + std::string(23, 'a') + "\n", false, ""},
      {"OK " + std::string(129, 'a') + "\n", false, ""},
      {"OK " + std::string(23, 'a') + "A\n", false, ""},
      {"OK " + h24 + " extra\n", false, ""},
      {"ERR locator unavailable\n", false, ""},
      {"OK " + h24 + " " + token + "\n", true, h24},
      {"OK " + h24 + "\n", true, ""},
      {"OK " + h24 + " " + token + "x\n", true, ""},
      {"OK " + h24 + " " + std::string(12400, 'x') + "\n", false, ""},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    ScriptedRelay relay(io);
    asio::co_spawn(io, relay.Serve(c.reply), asio::detached);
    auto handle = RunTask(io, resolve(base::Context(), relay.address(), std::string(64, 'c'), {},
                                      c.admitted ? &link : nullptr));
    // The caller passes the bare digest; the "sha256:" prefix is added on the wire.
    EXPECT_EQ(relay.line, "TW-RELAY/1 resolve controller sha256:" + std::string(64, 'c') + "\n");
    if (c.want.empty()) {
      EXPECT_FALSE(handle) << c.reply.substr(0, 60);
      // A relay refusal, a malformed handle and a failed authentication all give this one text, so
      // the caller learns no cause.
      if (!handle) EXPECT_EQ(handle.error().Message(), "locator unavailable");
    } else {
      EXPECT_TRUE(handle) << c.reply.substr(0, 60);
      if (handle) EXPECT_EQ(*handle, c.want);
    }
  }
}

TEST(FramedRelayScripted, CarriersThatDoNotFitDialNothing) {
  boost::asio::io_context io;
  ScriptedRelay relay(io);
  Carrier carrier;
  carrier.Endpoint.Carrier = "wss";
  carrier.Endpoint.Host = "127.0.0.1";
  carrier.Endpoint.Port = 1;  // not the relay's port
  // A single dial takes at most one carrier, so even two identical ones are refused.
  const std::vector<Carrier> two = {carrier, carrier};
  auto mismatch = RunTask(io, DialWithCarrier(base::Context(), relay.address(), "controller",
                                              "route-handle", "", 0, nullptr, carrier));
  auto twice = RunTask(io, dial(base::Context(), relay.address(), "controller", "route-handle", "",
                                0, two, nullptr));
  auto bad_locator = RunTask(io, DialWithCarrier(base::Context(), relay.address(), "controller",
                                                 "route-handle", "x", 0, nullptr, carrier));
  // All three share one error text, the malformed locator included, which a dial without a carrier
  // reports in its own words.
  for (const auto* r : {&mismatch, &twice, &bad_locator}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Message(), "TW transport unavailable");
  }
  EXPECT_TRUE(relay.line.empty());
}

// A relay that takes the registration line and never answers, and one whose accept queue is
// full so that the connect itself waits: both are ended by the clock handed to the plain dial.
TEST(FramedRelayScripted, APlainDialIsBoundedOnTheClockHandedIn) {
  for (const bool connects : {true, false}) {
    SCOPED_TRACE(connects ? "registration" : "connect");
    asio::io_context io;
    // Opened step by step, because the backlog has to be chosen in listen.
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    // With a backlog of 0 the one connection made below fills the queue on Linux, and the connect
    // of the dial is left waiting.
    acceptor.listen(connects ? asio::socket_base::max_listen_connections : 0);
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Tells the test thread that the registration line has arrived, so the clock is not advanced
    // while the dial is still connecting.
    std::promise<void> line_read;
    // Declared outside the branch so that it stays open, and keeps its place in the queue, until
    // the dial has ended.
    asio::ip::tcp::socket queued(io);
    if (connects) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::streambuf in;
            boost::system::error_code ec;
            co_await asio::async_read_until(socket, in, '\n',
                                            asio::redirect_error(asio::use_awaitable, ec));
            line_read.set_value();
            // Nothing is answered; the read ends once the dial gives up.
            co_await asio::async_read_until(socket, in, "never",
                                            asio::redirect_error(asio::use_awaitable, ec));
          },
          asio::detached);
    } else {
      // The one connection the queue holds, never accepted.
      queued.connect(acceptor.local_endpoint());
    }
    auto clock = std::make_shared<continuous::FakeClock>();
    // The dial runs on another thread and keeps a reference to its context.
    const base::Context ctx;
    // The future carries the outcome from the io thread to the test thread, which has to stay free
    // to move the clock.
    auto dialed = asio::co_spawn(
        io, dial(ctx, address, "endpoint", "route-handle", "", 0, {}, nullptr, clock),
        asio::use_future);
    // Started after the tasks are spawned; run() returns at once when an io_context has no work.
    std::thread runner([&io] { io.run(); });
    if (connects) line_read.get_future().wait();
    // The dial must have its timer on the clock before the clock moves. A timer set after the
    // advance would count from the new time, and nothing would ever fire it.
    ASSERT_TRUE(clock->WaitForPending([](const auto& pending) { return !pending.empty(); }));
    clock->Advance(std::chrono::seconds(10));
    auto conn = dialed.get();
    // Joined before the io_context and the sockets go out of scope, since the thread is still
    // using them.
    runner.join();
    ASSERT_FALSE(conn);
    // Only the connect that never completed counts as unavailable before the protocol. Once the
    // relay has taken the registration line, running out of time is a different error.
    EXPECT_EQ(base::Is(conn.error(), ErrUnavailableBeforeProtocol), !connects)
        << conn.error().Message();
  }
}

}  // namespace
}  // namespace framedrelay
