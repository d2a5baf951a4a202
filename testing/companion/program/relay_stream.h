#ifndef TESTING_COMPANION_PROGRAM_RELAY_STREAM_H_
#define TESTING_COMPANION_PROGRAM_RELAY_STREAM_H_

// The lab Companion's relay streams: each connection lives on one event loop of the Companion's
// own, and its responders, which read and write blocking, see it through a view whose calls run
// one operation on that loop and wait for it.

#include <functional>
#include <memory>
#include <thread>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace labcompanion {

// The event loop that every relay connection of the Companion runs on; one thread of its own,
// joined when the loop goes.
class RelayLoop {
 public:
  RelayLoop();
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // Runs `open` on the loop and waits for the connection it gives.
  base::Result<cspcarrier::ConnectionPtr> Open(
      const std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>()>& open);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  friend class BlockingStream;
};

// A blocking view of one connection on the loop. Close may be called from any thread and ends a
// read or write that waits.
class BlockingStream final : public base::Reader, public base::Writer {
 public:
  BlockingStream(RelayLoop& loop, cspcarrier::ConnectionPtr connection);
  ~BlockingStream() override;
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;

  base::IoResult Read(base::MutableByteSpan out) override;
  base::IoResult Write(base::ByteSpan data) override;
  void Close();

 private:
  std::shared_ptr<RelayLoop::State> loop_;
  cspcarrier::ConnectionPtr connection_;
};

}  // namespace labcompanion

#endif  // TESTING_COMPANION_PROGRAM_RELAY_STREAM_H_
