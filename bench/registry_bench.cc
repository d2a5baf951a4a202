/*
 * Compares a complete Registry request with the same bytes sent to a server that does almost
 * nothing. Each iteration prepares and executes a request through the client, then frames that
 * request's encoding and sends it to the bare server, so slow spells of the machine fall on both
 * sides alike. Both client sides run as coroutines on one io_context in the benchmark thread.
 * Their times add up separately and become counters after the loop.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/tcp_server.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/fake_client_trust.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using cspcarrier::Task;

// Taken off and added to the current time, this makes the authority and the trust key valid from a
// day before the start until a day after it.
constexpr uint64_t kDayMS = 86400000;
const std::string kAudience = "tw-registry-bench";

// The same bytes over a fresh loopback connection with none of the Registry's work: read the
// opening line, the length and the request, write 8196 bytes, end the stream.
std::unique_ptr<base::TcpServer> BareServer() {
  auto server = base::TcpServer::ListenLoopback({.io_threads = 1, .workers = 1});
  if (!server) return nullptr;
  (*server)->Start([](tcp::socket& socket, base::Context) -> asio::awaitable<void> {
    // With as_tuple a failed operation returns its error code as a value instead of throwing, so a
    // client that disconnects early simply ends the coroutine.
    const auto token = asio::as_tuple(asio::use_awaitable);
    uint8_t head[90];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), token);
    if (ec) co_return;
    // The length is big-endian: bytes 0, 0, 1, 44 give 256 + 44 = 300. Each shifted byte is
    // widened first, because a uint8_t would be promoted to int and a large top byte would reach
    // its sign bit.
    const size_t length =
        (size_t{head[86]} << 24) | (size_t{head[87]} << 16) | (size_t{head[88]} << 8) | head[89];
    std::vector<uint8_t> request(length);
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(request), token);
    if (ec2) co_return;
    // BareTrip reads exactly this many bytes and then expects the end of the stream, so the two
    // sizes must change together.
    std::vector<uint8_t> reply(8196, 0xEE);
    co_await asio::async_write(socket, asio::buffer(reply), token);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    uint8_t probe;
    // Shutting down the sending side gives the client its end of stream. This read then keeps the
    // handler, and with it the socket, alive until the client closes its end.
    co_await socket.async_read_some(asio::buffer(&probe, 1), token);
  });
  return std::move(*server);
}

// Yields true only if the write succeeds, all 8196 bytes arrive and the stream then ends. The &&
// skips the full read when the write has failed.
Task<bool> BareTrip(uint16_t port, base::ByteSpan out) {
  const base::Context ctx;
  auto connection = co_await cspcarrier::DialTcp(ctx, {asio::ip::make_address("127.0.0.1"), port});
  if (!connection) co_return false;
  bool ok = (co_await (*connection)->Write(out)).err == std::nullopt;
  base::Bytes reply(8196);
  ok = ok && co_await cspcarrier::ReadFull(**connection, reply);
  uint8_t probe[1];
  base::IoResult end = co_await (*connection)->Read(probe);
  ok = ok && end.count == 0 && end.err && base::Is(*end.err, base::ErrEOF);
  (void)(*connection)->Close();
  co_return ok;
}

// One prepare and execute of a "media_transport" request against the test Registry over loopback
// TCP, alternated with a bare round trip of the same bytes; `ratio` is the bare time over the
// Registry time. The Registry trip adds two Ed25519 operations, 8 KiB of padding and the clock
// checks; a thread per call would show.
void BM_RegistryRoundTrip(benchmark::State& state) {
  registry::TestKeyCustody custody;
  const uint64_t now = *continuous::UsableUnixMS(continuous::SystemWallClock().Now());
  auto responder = registry::Responder::Start(
      {.authority = custody.NewAuthority(kAudience, registry::FromUnixMS(now - kDayMS),
                                         registry::FromUnixMS(now + kDayMS)),
       .public_key = custody.public_key(),
       .clock = [] { return continuous::SystemWallClock().Now(); }});
  // The handler returns a constant, so the Registry time reflects the protocol around it and not
  // the operation.
  responder->Handle(cspregistryv2::kOpMediaTransport, [](const cspregistryv2::ServiceRequest&) {
    return registry::Reply{.result = base::Bytes{0xA0}};
  });
  auto bare = BareServer();
  if (!bare) {
    state.SkipWithError("listen for the bare round trip");
    return;
  }
  const uint16_t port = responder->port();
  cspregistryv2::ClientParts parts;
  parts.trust = std::make_shared<cspregistryv2::FakeClientTrust>(registry::TrustBundle(
      kAudience,
      {registry::TrustKey(kAudience, custody.public_key(), now - kDayMS, now + kDayMS)}));
  // Uses the same DialTcp as the bare trip, so the cost of connecting is on both sides of the
  // ratio.
  parts.dial = [port](const base::Context& ctx, const cspregistryv2::CheckFunc&) {
    return cspcarrier::DialTcp(ctx, {asio::ip::make_address("127.0.0.1"), port});
  };
  auto client = cspregistryv2::Client::New(parts);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  cspregistryv2::mediaTransportRequest media;
  media.Domain = std::string(cspregistryv2::kMediaTransportRequestDomain);
  const base::Bytes payload = *cspwire::MarshalExact(media);

  asio::io_context io;
  Clock::duration registry_time{}, bare_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto prepared = (*client)->prepare(cspregistryv2::kOpMediaTransport, payload);
    if (!prepared) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(prepared.error().Message().c_str());
      break;
    }
    auto body = cspcarrier::RunTask(io, (*client)->execute(base::Context(), *prepared));
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      break;
    }
    registry_time += Clock::now() - start;

    // Rebuilds the layout BareServer reads: 86 filler bytes, a four-byte big-endian length, then
    // the request. A 300-byte request gives 390 bytes in all. This happens between the two timed
    // sections and counts towards neither.
    base::Bytes out(86, 'a');
    const size_t size = (*prepared)->encoded().size();
    out.push_back(static_cast<uint8_t>(size >> 24));
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    base::Append(out, (*prepared)->encoded());
    start = Clock::now();
    if (!cspcarrier::RunTask(io, BareTrip(bare->port(), out))) {
      state.SkipWithError("bare round trip");
      break;
    }
    bare_time += Clock::now() - start;
  }
  // Stays zero if the first Registry trip fails, and the guard then avoids dividing by it. With
  // 100 us bare and 400 us through the Registry the ratio is 0.25, so a higher value means less
  // overhead.
  if (registry_time.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(bare_time.count()) / static_cast<double>(registry_time.count());
    using us = std::chrono::duration<double, std::micro>;
    state.counters["registry_us"] = us(registry_time).count() / state.iterations();
    state.counters["bare_us"] = us(bare_time).count() / state.iterations();
  }
}
BENCHMARK(BM_RegistryRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
