#ifndef TESTING_REGISTRY_RESPONDER_H_
#define TESTING_REGISTRY_RESPONDER_H_

// A Registry on the loopback interface for the tests of everything that asks the Registry:
// written from the wire (the opening line, the length-prefixed request, one padded 8196-byte
// reply, the end of the stream), never through the client. It parses each request and checks its
// receipt window on its own clock, lets the test's handler for the operation decide the answer,
// signs the body through a real RegistrySigningAuthority and closes the connection. A request it
// refuses gets no answer, as from the real service. "time_reference" is answered by itself unless
// the test gives a handler for it.
//
//   registry::TestKeyCustody custody;
//   auto responder = registry::Responder::Start({.authority = custody.NewAuthority(...),
//                                                .public_key = custody.public_key(),
//                                                .clock = [&] { return wall.Now(); }});
//   responder->Handle("media_transport", [](const auto&) { return registry::Reply{.result = r}; });

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"

namespace base {
class TcpServer;
}

namespace registry {

// What a handler makes of one request.
struct Reply {
  // "ok" or "unavailable"; an "unavailable" answer carries no result.
  std::string status = "ok";
  base::Bytes result;
  // Runs on a worker before the answer is written: a delay until the test releases it, a step of
  // the test's clocks while the client waits, a handshake.
  std::function<void()> before;
  // Close the connection without answering.
  bool drop = false;
  // Change one byte of the signature after signing.
  bool tamper = false;
  // The answer expires this long after it was issued, instead of with the request.
  uint64_t life_ms = 0;
  // Sign with this authority and key instead (the body names that key's ID).
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority;
  primitives::Ed25519PublicKey public_key{};
};

using Handler = std::function<Reply(const cspregistryv2::ServiceRequest&)>;

class Responder {
 public:
  struct Options {
    std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority;
    primitives::Ed25519PublicKey public_key{};
    // The Registry's clock: receipt windows and the issue times of answers.
    std::function<continuous::WallTime()> clock;
  };

  // Listens on 127.0.0.1 with a port of the system's choice; aborts when it cannot.
  static std::unique_ptr<Responder> Start(Options options);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Answers `operation` with `handler` from now on.
  void Handle(std::string_view operation, Handler handler);
  uint16_t port() const;

  // The requests that were parsed and accepted, in order of arrival.
  std::vector<cspregistryv2::ServiceRequest> Received() const;
  // Connections accepted so far.
  int Connections() const;
  // Connections the responder has finished with (answered, dropped or refused).
  int Finished() const;

  struct State;

 private:
  Responder(std::shared_ptr<State> state, std::unique_ptr<base::TcpServer> server);
  std::shared_ptr<State> state_;
  std::unique_ptr<base::TcpServer> server_;
};

// The result record of a time answer: the label, `nonce` echoed and the Registry's time.
base::Bytes TimeReferenceResultBytes(base::ByteSpan nonce, uint64_t registry_time_ms);

}  // namespace registry

#endif  // TESTING_REGISTRY_RESPONDER_H_
