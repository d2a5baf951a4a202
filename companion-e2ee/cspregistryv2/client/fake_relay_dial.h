#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_RELAY_DIAL_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_RELAY_DIAL_H_

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"

namespace cspregistryv2 {

// A relay for the tests of what spends relay authorizations: it accepts every registration,
// keeps copies of what the attempt handed it, can ask the attempt's freshness check, and returns
// a fake connection, an error, or both.
struct FakeRelayDial {
  struct State {
    int calls = 0;
    base::Bytes proof, ticket;
    std::optional<base::Status> freshness;
    bool fail = false;
    bool with_connection = true;
    bool ask_freshness = false;
    std::shared_ptr<std::atomic<bool>> closed;
    // Runs inside the dial, while the attempt holds the trust store's lock.
    std::function<void()> during;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RelayDialFunc Func() const {
    return [st = state](const base::Context&, base::ByteSpan proof, base::ByteSpan ticket,
                        RelayFreshnessFunc fresh, const RelayRegistrationTicketBody&) {
      return Dial(st, proof, ticket, std::move(fresh));
    };
  }
  PostJoinRelayAttemptFunc PostJoinFunc() const {
    return [st = state](const base::Context&, base::ByteSpan proof, base::ByteSpan ticket,
                        RelayFreshnessFunc fresh, const PostJoinRelayTicketBody&) {
      return Dial(st, proof, ticket, std::move(fresh));
    };
  }

 private:
  static cspcarrier::Task<RelayDialResult> Dial(std::shared_ptr<State> st, base::ByteSpan proof,
                                                base::ByteSpan ticket, RelayFreshnessFunc fresh) {
    ++st->calls;
    st->proof = base::ToBytes(proof);
    st->ticket = base::ToBytes(ticket);
    if (st->ask_freshness) st->freshness = fresh();
    if (st->during) st->during();
    RelayDialResult result;
    if (st->with_connection) {
      auto connection = std::make_unique<cspcarrier::FakeConnection>(
          co_await boost::asio::this_coro::executor, std::nullopt);
      st->closed = connection->closed();
      result.connection = std::move(connection);
    }
    if (st->fail) result.status = base::Fail(ErrRelayAttemptFailed);
    co_return result;
  }
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_RELAY_DIAL_H_
