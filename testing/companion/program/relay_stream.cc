/*
 * Lets blocking code use asynchronous relay connections. RelayLoop runs one io_context on its own
 * thread; Open, Read and Write each spawn a coroutine there and block the caller on its future.
 * They must therefore be called from another thread, or the loop would wait for itself.
 */
#include "testing/companion/program/relay_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace labcompanion {

namespace asio = boost::asio;

struct RelayLoop::State {
  asio::io_context io;
  // Keeps run() from returning while there is nothing to do; otherwise the thread could end before
  // the first Open.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
};

// The thread holds its own share of the state, so the io_context exists for as long as run() does.
RelayLoop::RelayLoop() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { state->io.run(); });
}

// stop() makes run() return even with operations outstanding, which lets the join finish.
RelayLoop::~RelayLoop() {
  state_->guard.reset();
  state_->io.stop();
  thread_.join();
}

base::Result<cspcarrier::ConnectionPtr> RelayLoop::Open(
    const std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>()>& open) {
  return asio::co_spawn(state_->io, open(), asio::use_future).get();
}

BlockingStream::BlockingStream(RelayLoop& loop, cspcarrier::ConnectionPtr connection)
    : loop_(loop.state_), connection_(std::move(connection)) {}

BlockingStream::~BlockingStream() { Close(); }

// Because the call waits for the result, the caller's buffer outlives the operation that fills it.
base::IoResult BlockingStream::Read(base::MutableByteSpan out) {
  return asio::co_spawn(loop_->io, connection_->Read(out), asio::use_future).get();
}

base::IoResult BlockingStream::Write(base::ByteSpan data) {
  return asio::co_spawn(loop_->io, connection_->Write(data), asio::use_future).get();
}

// Runs on the calling thread, not through the loop, so it need not queue behind a waiting read.
// The destructor calls it again after an explicit Close.
void BlockingStream::Close() { (void)connection_->Close(); }

}  // namespace labcompanion
