/*
 * Turns the end of a context into an Asio terminal cancellation. The context's callback and a
 * deadline timer both lead to one shared state, where the first to arrive records its cause and
 * emits the signal.
 */
#include "base/asio_context.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace base {

namespace asio = boost::asio;

struct ContextCancellation::State {
  // Touched on the executor only.
  asio::cancellation_signal signal;
  bool live = true;
  std::optional<Error> cause;

  void Fire(const Error& why) {
    if (!live || cause) return;
    // Set before emitting, since emit runs the slot's handler synchronously.
    cause = why;
    signal.emit(asio::cancellation_type::terminal);
  }
};

ContextCancellation::ContextCancellation(const Context& ctx, const asio::any_io_executor& executor)
    : state_(std::make_shared<State>()) {
  if (!ctx.CanEnd()) return;
  subscription_ = ctx.OnDone([state = state_, executor, ctx] {
    // Runs on the thread that ended the context, or here at once: the signal is the executor's.
    asio::post(executor, [state, err = ctx.Err().value_or(ErrCanceled)] { state->Fire(err); });
  });
  if (auto deadline = ctx.Deadline()) {
    timer_.emplace(executor, *deadline);
    timer_->async_wait([state = state_](const boost::system::error_code& ec) {
      if (!ec) state->Fire(ErrDeadlineExceeded);
    });
  }
}

ContextCancellation::~ContextCancellation() {
  // Cancelling the timer can't recall a handler already queued with success; such a handler still
  // holds the state, and this flag makes its Fire return without emitting.
  state_->live = false;
  subscription_.Reset();
  if (timer_) timer_->cancel();
}

asio::cancellation_slot ContextCancellation::slot() { return state_->signal.slot(); }

std::optional<Error> ContextCancellation::cause() const { return state_->cause; }

Status AsioStatus(const Context& ctx, const boost::system::error_code& ec, std::string_view what) {
  if (!ec) return Ok();
  if (ec == asio::error::timed_out && ctx.Deadline()) return Fail(ErrDeadlineExceeded);
  // An abort while the context has no error, such as a locally closed socket, falls through to the
  // text form, "read: " plus the system's message.
  if (ec == asio::error::operation_aborted) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return Fail(Error(std::string(what) + ": " + ec.message()));
}

}  // namespace base
