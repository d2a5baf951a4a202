/*
 * Tests the exchange end to end over real loopback sockets, and its helpers directly. Each
 * scripted registry runs a coroutine on its server, records the bytes it received and whether the
 * client closed, and hands that record to the test through a future. The fixture supplies a
 * passing check, 30 s of remaining time and a fake clock, which single tests replace or advance to
 * reach one failure. Most assertions therefore come in pairs: the error the client returned, and
 * what the registry saw on the wire.
 */
#include "companion-e2ee/cspregistryv2/client/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <string>

#include "base/asio_context.h"
#include "base/tcp_server.h"
#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace cspregistryv2 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using cspcarrier::ConnectionPtr;
using cspcarrier::RunTask;
using cspcarrier::Task;
using std::chrono::milliseconds;

// What a scripted Registry saw on its one connection.
struct Seen {
  // Raw bytes in the order read, including those of a read that was cut short; empty means the
  // client wrote nothing the script saw.
  std::string bytes;
  bool ended = false;  // the client closed its side
};

// A Registry on the loopback interface that plays one script per connection; the script gets the
// socket and writes down what it read.
class ScriptedRegistry {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, base::Context, Seen&)>;

  explicit ScriptedRegistry(Script script) {
    auto server = base::TcpServer::ListenLoopback({.io_threads = 1, .workers = 1});
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    // The record is local to the connection and published after the script returns, so a test
    // never sees a half-filled one.
    server_->Start([this, script](tcp::socket& socket, base::Context ctx) -> asio::awaitable<void> {
      Seen seen;
      co_await script(socket, ctx, seen);
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      // A promise can be fulfilled once; a second set_value would throw, so later connections are
      // only appended to the list.
      if (!reported_) {
        reported_ = true;
        first_.set_value(seen);
      }
    });
  }

  uint16_t port() const { return server_->port(); }
  // What the first connection saw, once its script has ended.
  Seen First() { return first_future_.get(); }

  DialFunc Dialer() const {
    // The port is copied into the function, which therefore holds no reference to this object.
    uint16_t port = server_->port();
    return [port](const base::Context& ctx, const CheckFunc&) {
      return cspcarrier::DialTcp(ctx, {asio::ip::make_address("127.0.0.1"), port});
    };
  }

 private:
  std::unique_ptr<base::TcpServer> server_;
  // Guards seen_ and reported_, which the connection coroutines write.
  std::mutex mu_;
  std::vector<Seen> seen_;
  bool reported_ = false;
  std::promise<Seen> first_;
  // Has to stay below first_, because members are initialised in declaration order and this one is
  // taken from the promise.
  std::shared_future<Seen> first_future_ = first_.get_future().share();
};

// Reads the opening line, the length and the request, as far as the client sends them.
asio::awaitable<bool> ReadRequest(tcp::socket& socket, Seen& seen) {
  // The opening line and the length are read together, 86 + 4 = 90 bytes.
  std::string head(kOpeningLineSize + 4, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head),
                                           asio::as_tuple(asio::use_awaitable));
  // Recorded before the error is looked at, so a client that closes early still leaves its partial
  // bytes for the test.
  seen.bytes.append(head, 0, n);
  if (ec) {
    seen.ended = true;
    co_return false;
  }
  // The length starts right after the opening line, at offset 86, and is big-endian.
  const auto* p = reinterpret_cast<const uint8_t*>(head.data()) + kOpeningLineSize;
  size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  std::string request(length, '\0');
  auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(request),
                                            asio::as_tuple(asio::use_awaitable));
  seen.bytes.append(request, 0, m);
  co_return !ec2;
}

// Whether the client has closed the connection: a read that ends the stream.
asio::awaitable<bool> ClientEnded(tcp::socket& socket) {
  char c;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1),
                                                 asio::as_tuple(asio::use_awaitable));
  // Any error without data counts, a reset as well as an orderly end. A stray byte from the client
  // gives false.
  co_return ec && n == 0;
}

// Encodes a valid record with a body of the given size and a 64-byte signature. The fill bytes
// differ, so a swap of the two fields would show.
std::string Envelope(size_t body_size) {
  ServiceResponse response;
  response.Body = base::Bytes(body_size, 0xB0);
  response.Signature = base::Bytes(64, 0x5A);
  auto encoded = cspwire::MarshalExact(response);
  EXPECT_TRUE(encoded);
  return std::string(encoded->begin(), encoded->end());
}

// Each cast keeps the low eight bits of its shift, so 8193 becomes 00 00 20 01.
std::string Length(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The whole padded reply for `record`, padding bytes 0xEE.
std::string Reply(const std::string& record) {
  std::string reply = Length(static_cast<uint32_t>(record.size())) + record;
  // The fill is not zero, so a decoder that read into the padding would meet data it can't mistake
  // for blanks. A record above 8192 bytes would be cut here.
  reply.resize(kReplySize, '\xEE');
  return reply;
}

// A script that reads the request, writes `reply` and then ends its side.
ScriptedRegistry::Script Answer(std::string reply) {
  return [reply](tcp::socket& socket, base::Context, Seen& seen) -> asio::awaitable<void> {
    if (!co_await ReadRequest(socket, seen)) co_return;
    // The write result is dropped on purpose: for a bad length the client closes after four bytes,
    // and the write may then fail.
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Ends the sending side only. The client needs that end of stream to accept the reply, while
    // the open receiving side lets the next line watch for the client's close.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    seen.ended = co_await ClientEnded(socket);
  };
}

// Exchange treats the request as opaque bytes, so three arbitrary ones are enough.
const base::Bytes kRequest = {0xA1, 0x01, 0x02};

// The exchange against scripted Registries, and once against a real HTTPS server.
class RegistryExchangeTest : public cspcarrier::CarrierPeerTest {
 protected:
  base::Result<ExchangeReply> Run(const DialFunc& dial, base::RandomSource& random,
                                  const base::Context& ctx = base::Context::Background()) {
    // RunTask drives the coroutine to its end, so the result is complete when Run returns.
    return RunTask(io_, Exchange(ctx, dial, random, kRequest, check_, remaining_, exchange_clock_));
  }
  base::Result<ExchangeReply> Run(ScriptedRegistry& registry) {
    base::FakeRandom random(7);
    return Run(registry.Dialer(), random);
  }

  CheckFunc check_ = [] { return base::Ok(); };
  // The deadline test advances the fake clock by this same amount; change both together.
  RemainingFunc remaining_ = [] { return std::chrono::seconds(30); };
  // The exchange's deadline is kept on it; it moves only when a test moves it.
  continuous::FakeClock exchange_clock_;
};

TEST_F(RegistryExchangeTest, OpeningLineSpellsTheRandomBytesInLowerCase) {
  base::Bytes counting(32);
  // Bytes 0 to 31 make each position distinct, so a swapped or skipped byte changes the line.
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i);
  ScriptedRegistry registry(Answer(Reply(Envelope(10))));
  base::FakeRandom random(counting, 1);
  auto reply = Run(registry.Dialer(), random);
  ASSERT_TRUE(reply) << reply.error().Message();

  Seen seen = registry.First();
  std::string expected = "TW-REGISTRY/2 client ";
  // The expected digits are built here rather than taken from OpeningLine, so an error there can't
  // hide in both sides.
  for (int i = 0; i < 32; ++i) {
    static const char* kHex = "0123456789abcdef";
    expected += kHex[i >> 4];
    expected += kHex[i & 15];
  }
  expected += "\n";
  ASSERT_EQ(expected.size(), kOpeningLineSize);
  EXPECT_EQ(expected.substr(21, 6), "000102");
  // Byte 29 (0x1d) starts at 21 + 2 * 29 = 79, so these are the last three bytes before the line
  // feed.
  EXPECT_EQ(expected.substr(79, 6), "1d1e1f");
  EXPECT_EQ(seen.bytes, expected + Length(3) + std::string(kRequest.begin(), kRequest.end()));
  EXPECT_TRUE(seen.ended);

  // The counting bytes have a high digit of 0 or 1 only; 0xAB also puts a letter in the high
  // place.
  std::array<uint8_t, 32> ab{};
  ab.fill(0xAB);
  auto line = OpeningLine(ab);
  EXPECT_EQ(std::string(line.begin() + 21, line.begin() + 23), "ab");
}

// Separates the two error kinds. A bad length or record gives the structure error, while a reply
// that is one byte short or long breaks the framing and counts as an unavailable service.
TEST_F(RegistryExchangeTest, AnswersAreReadExactlyAndCheckedByShape) {
  std::string exact = Envelope(10);
  // The added byte is counted in the length, so it is part of the record and not padding.
  std::string trailing = exact + std::string(1, '\0');
  // Key 1 spelt with a one-byte argument instead of inline: not the minimal encoding.
  std::string non_minimal = "\xA2\x18\x01\x41\xAA\x02\x41\xBB";
  // The largest record that fits: 8120 body bytes, 64 signature bytes and 8 bytes of encoding make
  // 8192.
  std::string full = Envelope(8120);
  ASSERT_EQ(full.size(), kReplyBodySize);
  struct Case {
    const char* what;
    std::string reply;
    const base::Error* error;  // null: accepted
    size_t body_size = 0;
  } cases[] = {
      {"a small record and padding", Reply(exact), nullptr, 10},
      {"a record of 8192 bytes", Reply(full), nullptr, 8120},
      {"length 0", Length(0) + std::string(kReplyBodySize, '\0'), &ErrResponseStructure},
      {"length 8193", Length(8193) + std::string(kReplyBodySize, '\0'), &ErrResponseStructure},
      {"trailing bytes inside the length", Reply(trailing), &ErrResponseStructure},
      {"a non-minimal record", Reply(non_minimal), &ErrResponseStructure},
      {"a reply of 8195 bytes", Reply(exact).substr(0, kReplySize - 1), &ErrServiceUnavailable},
      {"a byte after the reply", Reply(exact) + "x", &ErrServiceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a registry of its own, since First reports the first connection only.
    ScriptedRegistry registry(Answer(c.reply));
    auto reply = Run(registry);
    if (c.error == nullptr) {
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->body.size(), c.body_size);
      EXPECT_EQ(reply->signature, base::Bytes(64, 0x5A));
      EXPECT_TRUE(std::all_of(reply->body.begin(), reply->body.end(),
                              [](uint8_t b) { return b == 0xB0; }));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().SameAs(*c.error)) << reply.error().Message();
    }
    // Whatever the answer, the client closed the connection.
    EXPECT_TRUE(registry.First().ended);
  }
}

// The connection is dialed before the random bytes are drawn, so the registry does see a client,
// but one that closes without writing.
TEST_F(RegistryExchangeTest, AZeroDrawWritesNothing) {
  ScriptedRegistry registry(Answer(Reply(Envelope(10))));
  base::FakeRandom zeros(base::Bytes(32, 0), 1);
  auto reply = Run(registry.Dialer(), zeros);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().SameAs(ErrServiceUnavailable));
  Seen seen = registry.First();
  EXPECT_EQ(seen.bytes, "");
  EXPECT_TRUE(seen.ended);

  // The second half repeats this with a source that fails instead of returning zeros.
  base::FakeRandom failing(1);
  failing.FailFrom(0);
  ScriptedRegistry again(Answer(Reply(Envelope(10))));
  auto failed = Run(again.Dialer(), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(again.First().bytes, "");
}

TEST_F(RegistryExchangeTest, CancellationWhileWaitingClosesTheConnection) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The Registry ends the client's context once the request is in, and never answers.
  ScriptedRegistry registry(
      [cancel = cancel](tcp::socket& socket, base::Context, Seen& seen) -> asio::awaitable<void> {
        if (!co_await ReadRequest(socket, seen)) co_return;
        // Cancelling after the whole request has arrived means the client has finished its writes
        // and has only the reply left to wait for.
        cancel();
        seen.ended = co_await ClientEnded(socket);
      });
  base::FakeRandom random(3);
  auto reply = Run(registry.Dialer(), random, ctx);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().SameAs(ErrServiceUnavailable));
  EXPECT_TRUE(registry.First().ended);
}

TEST_F(RegistryExchangeTest, TheDeadlineIsKeptOnTheClockHandedIn) {
  // The Registry never answers; its clock reaches the end of the remaining time once the request
  // is in, and that alone ends the exchange.
  ScriptedRegistry registry(
      [this](tcp::socket& socket, base::Context, Seen& seen) -> asio::awaitable<void> {
        if (!co_await ReadRequest(socket, seen)) co_return;
        // The request can't arrive before the deadline is set, so this advance of 30 s reaches a
        // deadline that is already in place.
        exchange_clock_.Advance(std::chrono::seconds(30));
        seen.ended = co_await ClientEnded(socket);
      });
  base::FakeRandom random(4);
  auto reply = Run(registry.Dialer(), random);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().SameAs(ErrServiceUnavailable));
  EXPECT_TRUE(registry.First().ended);
}

TEST_F(RegistryExchangeTest, AFailingCheckStopsTheExchange) {
  ScriptedRegistry registry(Answer(Reply(Envelope(10))));
  // Call 1 comes from DialRegistryOnce and call 2 follows the dial in Exchange, before the random
  // bytes are drawn, so no byte reaches the registry.
  int calls = 0;
  // The dial's own check passes; the first check of the exchange after it fails.
  check_ = [&calls]() -> base::Status {
    return ++calls <= 1 ? base::Ok() : base::Fail(base::Error("attempt over"));
  };
  auto reply = Run(registry);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().SameAs(ErrServiceUnavailable));
  EXPECT_EQ(registry.First().bytes, "");
}

// Drives the path where the dial task finds its caller gone and closes the connection itself.
TEST_F(RegistryExchangeTest, ALateDialLeavesNothingOpen) {
  ScriptedRegistry registry(
      [](tcp::socket& socket, base::Context, Seen& seen) -> asio::awaitable<void> {
        // No request will come, so the script just waits for the close.
        seen.ended = co_await ClientEnded(socket);
      });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Never expires by itself; the cancel below is what lets the dial go on.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  DialFunc inner = registry.Dialer();
  // A dial that ignores the context and finishes only after the exchange has given up.
  DialFunc late = [&](const base::Context&, const CheckFunc& check) -> Task<base::Result<ConnectionPtr>> {
    // Ends the context from inside the dial, so the exchange has to give up while its dial is
    // still running.
    cancel();
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await inner(base::Context::Background(), check);
  };
  base::FakeRandom random(5);
  // The lambda is a temporary that lives until the full expression ends, so its captures stay
  // valid while RunTask runs the coroutine.
  auto reply = RunTask(io_, [&]() -> Task<base::Result<ExchangeReply>> {
    auto result =
        co_await Exchange(ctx, late, random, kRequest, check_, remaining_, exchange_clock_);
    // Released after Exchange has returned, so the connection is made when caller_gone is already
    // set.
    gate.cancel();
    co_return result;
  }());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().SameAs(ErrServiceUnavailable));
  // The dial task got its connection after the caller left and closed it.
  Seen seen = registry.First();
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.bytes, "");
}

TEST_F(RegistryExchangeTest, DialRegistryOnceRefusesWhatCannotDial) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Returns an error of its own, so a case that wrongly reached the dial would fail the comparison
  // with ErrDialCanceled.
  DialFunc never = [](const base::Context&, const CheckFunc&) -> Task<base::Result<ConnectionPtr>> {
    co_return base::Fail(base::Error("not reached"));
  };
  CheckFunc failing = [] { return base::Fail(base::Error("over")); };
  struct Case {
    const char* what;
    base::Context ctx;
    DialFunc dial;
    CheckFunc check;
  } cases[] = {
      {"an ended context", ctx, never, check_},
      {"no dial function", base::Context::Background(), nullptr, check_},
      {"no check", base::Context::Background(), never, nullptr},
      {"a failing check", base::Context::Background(), never, failing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = RunTask(io_, DialRegistryOnce(c.ctx, c.dial, c.check));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().SameAs(ErrDialCanceled));
  }
  // The dial's own error comes back unchanged.
  auto own = RunTask(io_, DialRegistryOnce(base::Context::Background(), never, check_));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "not reached");
}

TEST_F(RegistryExchangeTest, OnceThroughTheHTTPSRegistryConnection) {
  auto peer = cspcarrier::PeerProcess::Python("https_peer.py", Leaf(*ca_, {"127.0.0.1"}), "ok");
  ASSERT_TRUE(peer);
  namespace ci = cspconnectioninfo;
  ci::FixedServiceEndpoint e;
  e.Domain = std::string(ci::kFixedServiceEndpointDomain);
  e.Service = std::string(ci::kServicePublicIdentity);
  e.HostKind = std::string(ci::kHostKindIPLiteral);
  e.Host = "127.0.0.1";
  e.Port = peer->port;
  e.NetworkPolicy = std::string(ci::kPolicyTestLoopback);
  e.AllowedTargets = {ci::IPPrefixOf(*ci::Prefix::Parse("127.0.0.0/8"))};
  e.Carrier = std::string(ci::kCarrierHTTPS);
  // Derived from the endpoint as filled in so far, so it comes after the other fields.
  e.EndpointID = cspwire::ByteString(*ci::EndpointID(e));
  auto dialer = FixedRegistryEndpointDialer::New(
      [e](const IPAddress& ip) { return e.allowsResolvedAddress(ip); },
      &cspcarrier::SystemResolver(), &cspcarrier::SystemDialer(), e);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  // Yields a second dialer and leaves the first without the clock; the last part of this test
  // relies on that.
  FixedRegistryEndpointDialer timed = dialer->WithTLSClock(&clock_);
  base::FakeRandom random(9);
  auto reply = Run(timed.AsDialFunc(), random);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, base::Bytes{0xB0});
  EXPECT_EQ(reply->signature, base::Bytes{0x5A});
  EXPECT_TRUE(peer->Printed("\"path\": \"/registry/\", \"host\": \"127.0.0.1:" +
                            std::to_string(peer->port) + "\""));
  // 93 is everything the client wrote: 86 for the opening line, 4 for the length and 3 for the
  // request.
  EXPECT_TRUE(peer->Printed("\"length\": 93, \"prefix\": \"TW-REGISTRY/2 client \"}"));

  // Without the TLS clock the same endpoint cannot be reached.
  auto untimed = Run(dialer->AsDialFunc(), random);
  ASSERT_FALSE(untimed);
  EXPECT_TRUE(untimed.error().SameAs(ErrServiceUnavailable));
}

// Checks both sides of each limit, which are inclusive: the exact bound passes and the next
// smaller step beyond it fails.
TEST(RegistryReceiptTest, WindowsOfTheAttemptAndTheAnswer) {
  using std::chrono::nanoseconds;
  const continuous::WallTime start(std::chrono::seconds(1'800'000'000));
  ServiceRequest request;
  // Expiry is 30 s after the start, far enough away that the 10 s window decides the first checks.
  request.ExpiresAtMS = 1'800'000'030'000;
  EXPECT_TRUE(ValidateClientReceiptWindow(start, start, request));
  EXPECT_TRUE(ValidateClientReceiptWindow(start, start + std::chrono::seconds(10), request));
  EXPECT_FALSE(ValidateClientReceiptWindow(
      start, start + std::chrono::seconds(10) + nanoseconds(1), request));
  EXPECT_FALSE(ValidateClientReceiptWindow(start, start - nanoseconds(1), request));
  EXPECT_FALSE(ValidateClientReceiptWindow(continuous::WallTime(), start, request));
  // Now the expiry lies 4.999 s after the start, inside the 10 s window, so it decides instead: 5
  // s is late and 4999 ms is just in time.
  request.ExpiresAtMS = 1'800'000'004'999;
  EXPECT_FALSE(ValidateClientReceiptWindow(start, start + std::chrono::seconds(5), request));
  EXPECT_TRUE(ValidateClientReceiptWindow(start, start + milliseconds(4999), request));

  ServiceResponseBody body;
  // Issued 120 s and expiring 200 s after the start, so start is the earliest receipt accepted and
  // start + 200 s the latest.
  body.IssuedAtMS = 1'800'000'120'000;
  body.ExpiresAtMS = 1'800'000'200'000;
  EXPECT_TRUE(ValidClientResponseReceipt(start, body));  // 120000 ms early
  EXPECT_FALSE(ValidClientResponseReceipt(start - milliseconds(1), body));
  EXPECT_TRUE(ValidClientResponseReceipt(start + std::chrono::seconds(200), body));
  EXPECT_FALSE(ValidClientResponseReceipt(start + std::chrono::seconds(200) + milliseconds(1), body));
  EXPECT_FALSE(ValidClientResponseReceipt(continuous::WallTime(), body));
}

}  // namespace
}  // namespace cspregistryv2
