#ifndef TESTING_LINKENDPOINT_ENDPOINT_H_
#define TESTING_LINKENDPOINT_ENDPOINT_H_

// The endpoint side of a descriptor or Mobile link for the link session's tests: it registers on
// a relay, writes its descriptor and password as owner-only files, sends its offer (version 1 or
// 2), answers the OPAQUE handshake with the engine's server half and then answers every sealed
// native request on its side of the channel. Written from the session protocol's rules and the
// shared primitives, never from the controller's code, so that both sides meet only on the wire.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace linkendpoint {

// The endpoint's answer to one native request: the response's message type and its message.
struct Answer {
  std::string type;
  std::string message;  // one JSON value
};
// Called on the endpoint's own thread with the request's type, category and message.
using Answerer = std::function<Answer(const std::string& type, const std::string& category,
                                      const std::string& message)>;

struct Config {
  std::string relay;  // host:port, as the descriptor names it
  std::string endpoint_type = "companion";
  std::string endpoint_id = "endpoint-key-1";
  // A Mobile's Computer ID; with it the endpoint registers under its public locator.
  std::string computer_id;
  // A Mobile on a LAN rendezvous, which a descriptor's controller dials by the route handle:
  // registered by that handle alone, as a descriptor's endpoint is.
  bool by_route_handle = false;
  std::string session_id = "s-1";
  std::string route_handle;  // empty: "route-" and 32 random lower-case hexadecimal digits
  // The descriptor's route mode ("lan", "automatic", "relay"); empty: none named.
  std::string route_mode;
  int offer_version = 1;
  std::vector<std::string> categories = {"exec", "session"};
  // The endpoint's signed product release (unpadded base64url of its envelope), or none.
  std::string product_release;
  // The endpoint's own admission, with which it admits a product relay by the release the relay's
  // "OK" carries; unset, the relay must answer with the plain "OK".
  cspproductadmission::Admission admission;
  uint64_t password_generation = 1;
  uint64_t native_sequence_base = 0;
  std::string password = "correct horse battery";
  opaque::Argon2idParameters argon2id;
  // Version 1: the offer and the descriptor expire this long after now; version 2: the offer's
  // session lifetime (its expiry is then the same instant).
  int64_t lifetime_ms = 600000;
  std::shared_ptr<continuous::WallClock> wall = continuous::SharedSystemWallClock();
  // Changes the offer as it is sent, after the endpoint bound the one it keeps: what a relay that
  // tampers with it would do.
  std::function<void(jsonrecord::Tree& offer)> alter_offer;
  // Native requests; unset, each is answered with type "result" and
  // {"type":"result","payload":{"ok":true}}.
  Answerer answer;
};

class Endpoint {
 public:
  // Returns once the endpoint is registered on the relay and waits for its controller.
  static base::Result<std::unique_ptr<Endpoint>> Start(Config config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& RouteHandle() const;
  int64_t ExpiresAtUnixMS() const;
  // The descriptor as the endpoint's side writes it.
  std::string DescriptorJSON() const;
  // Writes "descriptor.json" and "password" into `dir`, owner-only; their paths.
  base::Result<std::pair<std::string, std::string>> WriteFiles(const std::string& dir) const;

  // The comparison code once the controller's KE3 verified, or why the handshake failed.
  base::Result<std::string> WaitComparisonCode();
  // Waits until the controller's connection has ended; what the endpoint's last read said.
  base::Status WaitEnded();
  // Waits until the controller's connection has ended or `ctx` has, however long that takes:
  // whether it ended. A lab's endpoint waits so for a controller that may never come.
  bool WaitEndedOrDone(const base::Context& ctx);
  // Native requests answered so far.
  size_t Answered();

  struct State;

 private:
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_ENDPOINT_H_
