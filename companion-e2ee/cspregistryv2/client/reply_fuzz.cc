// The reply reader of the Registry exchange and the response checks of the HTTPS Registry
// connection, over an in-memory peer that sends the input. The first byte chooses the carrier and
// the size of the peer's reads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "base/random.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspcarrier/https_registry.h"
#include "companion-e2ee/cspregistryv2/client/exchange.h"

namespace {

namespace asio = boost::asio;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool https = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1) * 97;
  base::Bytes input(data + 1, data + size);
  asio::io_context io;
  base::FakeRandom random(1);
  const base::Bytes request = {0xA0};
  cspregistryv2::DialFunc dial = [&](const base::Context& ctx,
                                     const cspregistryv2::CheckFunc&) -> Task<base::Result<ConnectionPtr>> {
    ConnectionPtr peer =
        std::make_unique<cspcarrier::FakeConnection>(io.get_executor(), std::nullopt, input, chunk);
    if (https)
      peer = cspcarrier::HTTPSRegistry(ctx, std::move(peer), "registry.test:443",
                                       continuous::SystemClock());
    co_return peer;
  };
  std::optional<base::Result<cspregistryv2::ExchangeReply>> result;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        result = co_await cspregistryv2::Exchange(
            base::Context::Background(), dial, random, request, [] { return base::Ok(); },
            [] { return std::chrono::seconds(5); }, *continuous::SystemClock());
      },
      asio::detached);
  io.run();
  if (!result) std::abort();
  // An accepted reply came in exactly 8196 bytes, so the peer sent at least that many.
  if (*result && input.size() < cspregistryv2::kReplySize) std::abort();
  return 0;
}
