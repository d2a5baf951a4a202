#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_

// Media of a Companion product session. A media relay (TURN) node hands out credentials only
// for a media session that both ends admitted: the Companion signs a permit naming this
// program's Agent as the participant (asked for over the session's Link application channel),
// the permit is checked against the connection it belongs to, and the Agent signs the session
// request over it with its identity key; the Registry's media credential client carries the
// request through the media tunnel and verifies the credentials that come back
// (product_media_credentials.cc).
//
// A prepared request holds no secret and prints only as "TW Media request [redacted]". It is
// usable while the session, its connected session, its connection and its client are the ones
// it was prepared on, and until its expiry (at most 600 s after issue, never after the
// session's). Every request runs a fresh permit and credential exchange.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "companion-e2ee/cspapplication/media_participant.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/cspmediaworker/receiver.h"
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/internal/turnaccess/grant.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"
#include "streaming-worker/worker/owner.h"

namespace csplinkruntime {

class ProductSession;

// The texts of the Registry's media credential client, so that a caller tests for one error.
inline const base::Error& ErrMediaAdmission = turnaccess::ErrAdmissionRejected;
inline const base::Error& ErrMediaIssuer = cspregistryv2::ErrMediaIssuerUnavailable;

inline constexpr size_t kMediaNodeIDMax = 64;
inline constexpr std::chrono::seconds kMediaLifetimeMin{1};
inline constexpr std::chrono::seconds kMediaLifetimeMax{600};
// Media operations (credential and signalling requests) in progress on one session at most.
inline constexpr int kMediaPendingMax = 16;

// 1 to 64 bytes of lowercase letters and digits, and from the second byte on also '-', '.', '_'.
bool validMediaNodeID(std::string_view id);

struct PreparedProductMediaRequest {
  // Compared, never followed.
  const ProductSession* owner = nullptr;
  productAttempt active;
  productApplication application;
  turnaccess::PermitRequest request;

  std::string String() const { return "TW Media request [redacted]"; }
};

inline std::ostream& operator<<(std::ostream& out, const PreparedProductMediaRequest& r) {
  return out << r.String();
}

// The media channel of a session (product_media_channel.cc): bound to the connected session,
// the Link application client and the expiry the session had when it was prepared, so that it
// dies with its session, its client, at its expiry and when the connected session is replaced.
// Every operation checks that first; it prints only as "TW Media channel [redacted]".
inline constexpr std::chrono::milliseconds kMediaChannelTick{100};

struct productConnectedSession;

class PreparedProductMediaChannel
    : public std::enable_shared_from_this<PreparedProductMediaChannel> {
 public:
  // The channel does not keep its session: a watcher or receiver task that holds the channel
  // never holds the session's last reference, which would end the session on its own task.
  std::weak_ptr<ProductSession> owner;
  // The same session, compared and never followed.
  const ProductSession* ownerID = nullptr;
  // Compared, and followed only while an admitted operation or the session's lock keeps it.
  LocalPackage* product = nullptr;
  std::shared_ptr<productConnectedSession> connected;
  productApplication application;
  continuous::WallTime expires;

  // A context that ends at the expiry, at once when the client ends, and within one tick of the
  // session's clock after the session closed or its connected session was replaced. The caller
  // calls the cancel function when done.
  base::Result<std::pair<base::Context, base::CancelFunc>> Lifetime(const base::Context& ctx);

  struct OpenedReceiver {
    std::shared_ptr<cspmediaworker::Receiver> receiver;
    // Closes the receiver and ends its lifetime; only the first call does anything.
    std::function<void()> close;
  };
  // The media receiver, its whole life inside one lifetime context, calling back into the
  // session for signalling, the media node recommendation and TURN participants.
  base::Result<OpenedReceiver> OpenReceiver(const base::Context& ctx, const worker::Spec& spec,
                                            cspmediaworker::Guard guard);
  base::Result<std::string> RecommendMediaNode(const base::Context& ctx);
  // The participant and, as its lifetime, the delay after which its credentials are renewed.
  base::Result<cspapplication::MediaParticipantGrant> AcquireMediaParticipant(
      const base::Context& ctx, std::string_view node, std::string_view mode,
      base::ByteSpan roots_pem, std::chrono::nanoseconds lifetime);

  std::string String() const { return "TW Media channel [redacted]"; }
};

inline std::ostream& operator<<(std::ostream& out, const PreparedProductMediaChannel& c) {
  return out << c.String();
}

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_
