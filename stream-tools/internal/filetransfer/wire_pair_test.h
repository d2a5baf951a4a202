/*
 * Gives tests two complete services that talk over a real local socket, each with its own
 * transport and wire. Messages a transport reads go to the wire on its side, and the wire passes
 * calls and events to the service attached to it.
 */
#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PAIR_TEST_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PAIR_TEST_H_

#include <sys/socket.h>

#include <memory>

#include "gtest/gtest.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/socket_transport.h"
#include "stream-tools/internal/filetransfer/wire.h"
#include "stream-tools/internal/filetransfer/wire_service.h"

namespace filetransfer {

// Two services in one process, joined by a wire over a socketpair.
struct Pair {
  std::shared_ptr<SocketTransport> ta, tb;
  std::shared_ptr<Wire> wa, wb;
  std::unique_ptr<fileservice::Service> a, b;

  // The capabilities apply to side A alone and the service options to side B alone; the other side
  // of each keeps its defaults.
  explicit Pair(WireCapabilities a_caps = {}, fileservice::ServiceOptions b_options = {}) {
    int fds[2];
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure
    // here is recorded and construction goes on.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ta = std::make_shared<SocketTransport>(base::UniqueFd(fds[0]));
    tb = std::make_shared<SocketTransport>(base::UniqueFd(fds[1]));
    wa = std::make_shared<Wire>(base::Context::Background(), ta, nullptr,
                                Wire::Options{.capabilities = a_caps});
    wb = std::make_shared<Wire>(base::Context::Background(), tb, nullptr, Wire::Options{});
    a = fileservice::Service::NewServiceWithPrivateGuards(base::Context::Background(), {});
    b = fileservice::Service::NewServiceWithPrivateGuards(base::Context::Background(), {},
                                                          std::move(b_options));
    // The services are attached before the transports start, so a handler is in place when the
    // first message arrives. Enabling comes last, when both sides can receive.
    AttachWire(*a, wa);
    AttachWire(*b, wb);
    ta->Start([this](std::string_view m) { wa->Receive(m); },
              [this](base::ByteSpan m) { wa->ReceiveBinary(m); }, nullptr);
    tb->Start([this](std::string_view m) { wb->Receive(m); },
              [this](base::ByteSpan m) { wb->ReceiveBinary(m); }, nullptr);
    wa->SetEnabled(true);
    wb->SetEnabled(true);
  }
  ~Pair() {
    // Closes from the top down: services first, then the wires they use, then the transports
    // below.
    a->Close();
    b->Close();
    wa->Close();
    wb->Close();
    ta->Close();
    tb->Close();
  }
  // A round trip from B to A: what B sent before it has been taken in by A.
  void Settle() {
    // Each call returns once the other side has answered. A failed assertion leaves only Settle,
    // not the test that called it.
    ASSERT_TRUE(wb->Call(base::Context::Background(), "offers", "null"));
    ASSERT_TRUE(wa->Call(base::Context::Background(), "offers", "null"));
  }
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_PAIR_TEST_H_
