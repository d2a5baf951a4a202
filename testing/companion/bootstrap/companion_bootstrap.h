#ifndef TESTING_COMPANION_BOOTSTRAP_COMPANION_BOOTSTRAP_H_
#define TESTING_COMPANION_BOOTSTRAP_COMPANION_BOOTSTRAP_H_

// The test Companion's bootstrap side: it waits at a relay under the route of its generated
// temporary password, or registered under its public locator, or listens on the LAN (loopback
// unless told an address) for connections that begin with the byte 0xF0; it sends its offer,
// answers the OPAQUE handshake with the engine's server half and replies, sealed, with a copy
// text it signs at the time of the fetch or with its LAN record. As a LAN product it goes on
// with the Join and the enrolment on that connection, and answers every later connection to
// the same address with a Login and its application end. Written from the protocol's records,
// never from the link program's code, so both sides meet only on the wire. Every field has a
// knob.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/join_options.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace companionbootstrap {

enum class Mode { kRelay, kPublic, kLan };

// The Companion product behind the LAN bootstrap.
struct LanProduct {
  // This many Logins first are answered that the enrolment they would recover is gone, with a
  // retry on the direct route (status 2).
  int recovery_unavailable_logins = 0;
  // The discovery document of the application end, changed before it is served; its defaults
  // name this Companion, the session the Login fixed and an expiry an hour after the Login.
  std::function<void(companionapp::DiscoveryOptions&)> edit_discovery;
};

struct Options {
  Mode mode = Mode::kRelay;
  std::string relay;  // host:port of the relay; unused on the LAN
  // The LAN listener's address; a port 0 lets the system choose. Any address but loopback is
  // listened on as given.
  std::string listen = "127.0.0.1:0";
  // Set: the Companion is a product on the LAN too.
  std::optional<LanProduct> product;
  std::string computer_id = "123456789";
  std::string password;
  opaque::Argon2idParameters argon2id;
  // The Companion's claim text and what it admits the relay's acknowledgement by.
  std::string product_release;
  cspproductadmission::Admission admission;
  std::shared_ptr<continuous::WallClock> wall = continuous::SharedSystemWallClock();

  // The offer as it is sent and bound (every member may be changed here).
  std::function<void(e2ee::Offer&)> edit_offer;
  // The copy text signed at the fetch's Unix milliseconds; unset, the test deployment's.
  std::function<std::string(uint64_t now_ms)> copy_text;
  // The relay reply plaintext made from the copy text; unset, {"connection_info":copy}.
  std::function<std::string(const std::string& copy)> reply_plaintext;
  // The LAN record before it is written, and the plaintext made from it.
  std::function<void(cspbootstrap::DirectReply&)> edit_direct_reply;
  std::function<std::string(const std::string& record)> direct_plaintext;
  // Added to the request's deadline in the sealed reply; another request identifier when set.
  int64_t reply_deadline_delta_ms = 0;
  std::string reply_request_id;
};

class Companion {
 public:
  // Returns once the Companion waits at the relay or listens on the LAN.
  static base::Result<std::unique_ptr<Companion>> Start(Options options);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The LAN listener's host:port.
  std::string Address() const;
  // The offer as sent last.
  e2ee::Offer SentOffer();
  // Waits until a served connection has ended: Ok when the link program closed it after the
  // reply, else why the Companion's side stopped.
  base::Status WaitEnded();
  // What the link program sent after the reply, on the connection that ended last.
  std::string AfterReply();
  // Connections whose exchange ran to the reply.
  size_t Replied();
  // LAN connections accepted, of every kind.
  size_t Accepted();

  // The product's side, for a Companion started with `product`. Each waits at most a minute.
  struct ProductSide {
    // The Join and the enrolment on the bootstrap stream, once they have ended.
    std::optional<base::Status> enrolled;
    // Login connections whose Login has ended.
    size_t logins = 0;
    bool application_started = false;
    // The application end, once it has ended.
    std::optional<base::Status> application;
  };
  // Once the Join and the enrolment have ended.
  base::Result<ProductSide> WaitEnrolled();
  // Once `logins` Login connections have ended or an application end runs.
  base::Result<ProductSide> WaitLogins(size_t logins);
  // Once the application end has ended, as when the link program closed the connection.
  base::Result<ProductSide> WaitApplicationEnded();

  struct State;

 private:
  explicit Companion(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The identity of the LAN Companion of `computer_id` registered a day before `now_ms`, with the
// test deployment's Companion key.
companion::CompanionIdentity LanIdentity(uint64_t computer_id, int64_t now_ms);
// The LAN record a Companion of that identity sends at `now_ms`.
cspbootstrap::DirectReply DirectReplyOf(const companion::CompanionIdentity& identity,
                                        int64_t now_ms);
// The LAN record a valid Companion of `computer_id` sends at `now_ms`.
cspbootstrap::DirectReply ValidDirectReply(uint64_t computer_id, int64_t now_ms);

}  // namespace companionbootstrap

#endif  // TESTING_COMPANION_BOOTSTRAP_COMPANION_BOOTSTRAP_H_
