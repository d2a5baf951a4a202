#ifndef BASE_ASIO_CONTEXT_H_
#define BASE_ASIO_CONTEXT_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace base {

// Ties a context to the Asio operations of one coroutine: when the context ends, or its deadline
// passes on a timer raced against the operation, the operation bound to `slot()` is cancelled and
// completes with operation_aborted. Operations may be bound one after another for as long as the
// object lives. It is created, used and destroyed on the executor the operations complete on,
// which must run its handlers one at a time (a strand, or an io_context run by one thread): the
// end of the context, which may come from any thread, is posted there.
class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, const boost::asio::any_io_executor& executor);
  ~ContextCancellation();
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  boost::asio::cancellation_slot slot();
  // Why the operations were cancelled, once they were: the context's error, or
  // ErrDeadlineExceeded when the timer came first.
  std::optional<Error> cause() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Subscription subscription_;
  std::optional<boost::asio::steady_timer> timer_;
};

// The completion token that UnderContext hands to the operation.
using ContextToken =
    boost::asio::cancellation_slot_binder<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                          boost::asio::cancellation_slot>;

// Runs one Asio operation under `ctx` and returns its completion as a tuple whose first element
// is the error code. `start` starts the operation with the token it is given:
//   auto [ec, n] = co_await UnderContext(ctx, [&](auto token) {
//     return socket.async_read_some(buffer, token);
//   });
//   if (ec) co_return AsioStatus(ctx, ec, "read");
// An operation cut short by the context completes with operation_aborted, or timed_out when the
// context's deadline ended it.
template <typename Start>
auto UnderContext(const Context& ctx, Start start)
    -> decltype(start(std::declval<ContextToken>())) {
  ContextCancellation bound(ctx, co_await boost::asio::this_coro::executor);
  auto result = co_await start(boost::asio::bind_cancellation_slot(
      bound.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (auto cause = bound.cause(); cause &&
                                  std::get<0>(result) == boost::asio::error::operation_aborted &&
                                  Is(*cause, ErrDeadlineExceeded)) {
    std::get<0>(result) = boost::asio::error::timed_out;
  }
  co_return result;
}

// The failure an Asio error code stands for: the context's own error when the context ended the
// operation (ErrDeadlineExceeded for timed_out), otherwise `what` followed by the system's text.
Status AsioStatus(const Context& ctx, const boost::system::error_code& ec, std::string_view what);

}  // namespace base

#endif  // BASE_ASIO_CONTEXT_H_
