#ifndef COMPANION_E2EE_LINKRUNTIME_SESSION_H_
#define COMPANION_E2EE_LINKRUNTIME_SESSION_H_

// A link session: the link program's authenticated connection to one endpoint behind a relay,
// opened from a descriptor (over an Internet relay or the LAN rendezvous) or to a Mobile by its
// Computer ID. The command line, the in-process connect routine and the Mobile connection flows
// open one and call through its Link API service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "companion-e2ee/e2ee/relay_exchanger.h"
#include "companion-e2ee/e2ee/session.h"
#include "companion-e2ee/linkapi/service.h"
#include "companion-e2ee/linkruntime/descriptor.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace linkruntime {

// The relay layer's "not reached before any protocol ran"; the command line falls back from the
// LAN rendezvous to an Internet relay on it.
inline const base::Error& ErrRelayUnavailable = e2ee::ErrRelayUnavailable;

inline const base::Error& ErrBoundedOPAQUEPassword =
    base::Sentinel("bounded OPAQUE password required");
inline const base::Error& ErrMobileRequestClock =
    base::Sentinel("Mobile authenticated request clock unavailable");
inline const base::Error& ErrMobileCarrier = base::Sentinel("Mobile carrier unavailable");
inline const base::Error& ErrBindingMismatch =
    base::Sentinel("OPAQUE offer and descriptor binding mismatch");
inline const base::Error& ErrMobileProfile =
    base::Sentinel("Mobile OPAQUE session-lifetime profile required");
inline const base::Error& ErrRequestClock =
    base::Sentinel("authenticated request clock unavailable");
inline const base::Error& ErrSessionDeadline =
    base::Sentinel("authenticated session deadline unavailable");
inline const base::Error& ErrSessionTime = base::Sentinel("authenticated session time unavailable");
inline const base::Error& ErrTransport = base::Sentinel("authenticated Link transport unavailable");
inline constexpr std::string_view kResolveTimedOut = "public locator resolution timed out: %w";

// A time source that a session reads its requests' time from and closes when its relay
// connection ends; the zero time means no trustworthy time. For Mobile connections it is the
// Registry-authenticated session time. Close may be called more than once; both may be called
// from any task.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual continuous::WallTime Now() = 0;
  virtual void Close() = 0;
};

// What a connection measures and draws besides its inputs: the system's own unless a test steps
// the clocks, makes the key stretching cheap or fixes the random source. The continuous clock
// bounds the locator resolution and times its back-off and the relay keepalive; the wall clock
// dates descriptors and offers.
struct ConnectEnvironment {
  e2ee::HandshakeOptions handshake;
  base::RandomSource* random = nullptr;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The descriptor the session was opened from; for a Mobile by Computer ID the one built for it
  // and completed from the offer.
  const linkruntime::Descriptor& Descriptor() const { return descriptor_; }
  const std::string& ComparisonCode() const { return comparison_code_; }
  // The session's end on the scale of the request clock.
  continuous::WallTime ExpiresAt() const { return expires_at_; }
  linkapi::Service& Service() { return *service_; }
  // The carrier of calls outside the Link API (the Mobile product stream); null once closed.
  const std::shared_ptr<e2ee::AgentEndpoint>& SharedEndpoint() const { return endpoint_; }
  const e2ee::RequestClock& RequestClock() const { return request_clock_; }

  // Closes the agent endpoint (and its channel), the forwarder with its relay connection and the
  // session clock; any number of times, from any task.
  void Close();
  // Ends when the relay connection ends.
  base::Context Done() const;
  // The relay connection's recorded failure.
  base::Status Err() const;

 private:
  struct Parts;
  friend struct SessionBuilder;
  explicit Session(std::unique_ptr<Parts> parts);

  std::unique_ptr<Parts> parts_;
  linkruntime::Descriptor descriptor_;
  std::string comparison_code_;
  continuous::WallTime expires_at_;
  e2ee::RequestClock request_clock_;
  std::shared_ptr<e2ee::AgentEndpoint> endpoint_;
  std::shared_ptr<linkapi::Service> service_;
};

// The caller keeps the password and wipes it after the call; the session is the caller's to
// close. The relay dial presents `admission` when it names a product.
base::Result<std::unique_ptr<Session>> ConnectWithProductAdmission(
    const base::Context& ctx, const Descriptor& descriptor, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const ConnectEnvironment& environment = {});
// The same for a descriptor that points at the LAN rendezvous: the dial presents no admission,
// but the endpoint's release is still verified against it.
base::Result<std::unique_ptr<Session>> ConnectLANWithProductAdmission(
    const base::Context& ctx, const Descriptor& descriptor, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const ConnectEnvironment& environment = {});

// A Mobile by its Computer ID: the relay resolves the public locator to its route handle. An
// empty expected endpoint ID accepts any; the session clock must read a present time.
base::Result<std::unique_ptr<Session>> ConnectMobileWithClock(
    const base::Context& ctx, std::string_view relay_realm, std::string_view computer_id,
    std::string_view expected_endpoint_id, base::ByteSpan password,
    std::shared_ptr<SessionClock> clock, const cspproductadmission::Admission& admission,
    const ConnectEnvironment& environment = {});
// The same through the relay's WebSocket carrier (`endpoint`'s carrier must be "wss").
base::Result<std::unique_ptr<Session>> ConnectMobileWithCarrier(
    const base::Context& ctx, std::string_view relay_realm, std::string_view computer_id,
    std::string_view expected_endpoint_id, base::ByteSpan password,
    std::shared_ptr<SessionClock> clock, const cspproductadmission::Admission& admission,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint,
    const ConnectEnvironment& environment = {});

// The endpoint type the Link API service is built with: a Mobile that offers any Companion
// category is "hybrid".
std::string projectionEndpointType(std::string_view endpoint_type,
                                   const std::vector<std::string>& categories);

}  // namespace linkruntime

#endif  // COMPANION_E2EE_LINKRUNTIME_SESSION_H_
