#ifndef COMPANION_E2EE_CSPWORMHOLE_INVITATION_H_
#define COMPANION_E2EE_CSPWORMHOLE_INVITATION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "companion-e2ee/cspcontinuous/limit.h"
#include "streaming-worker/continuous/clock.h"

// Wormhole invitations: a Companion or a Mobile app shows a short display code and sends its
// connection data as one small JSON text over Magic Wormhole. The link program receives it with
// the code, checks it strictly and keeps it as a pending invitation, usable for at most 15
// minutes after receipt on the continuous clock and never beyond its own expiry. The desktop
// window asks IsMobileCode first and calls ReceiveMobilePending or ReceivePending.
namespace cspwormhole {

inline const base::Error& ErrCompanionInvalid =
    base::Sentinel("Companion invitation is invalid or expired");
inline const base::Error& ErrCompanionID = base::Sentinel("Companion invitation ID is invalid");
inline const base::Error& ErrCompanionPassword =
    base::Sentinel("Companion invitation password is invalid");
inline const base::Error& ErrCompanionAddress =
    base::Sentinel("Companion invitation address is invalid");
inline const base::Error& ErrCompanionPort = base::Sentinel("Companion invitation port is invalid");
inline const base::Error& ErrPendingInvalid =
    base::Sentinel("Wormhole Companion invitation is invalid or expired");
inline const base::Error& ErrNoContext = base::Sentinel("Wormhole receive context is missing");
inline const base::Error& ErrCodeUnavailable =
    base::Sentinel("Wormhole code is invalid, expired or unavailable");
inline const base::Error& ErrNotCompanionInvitation =
    base::Sentinel("Wormhole did not contain a Companion invitation");
inline const base::Error& ErrInvitationTooLarge =
    base::Sentinel("Wormhole invitation exceeded its limit");
inline const base::Error& ErrReceiptClock =
    base::Sentinel("Wormhole invitation receipt clock unavailable");

inline const base::Error& ErrMobileInvalid =
    base::Sentinel("Mobile invitation is invalid or expired");
inline const base::Error& ErrMobileID = base::Sentinel("Mobile invitation ID is invalid");
inline const base::Error& ErrMobileAddress = base::Sentinel("Mobile invitation address is invalid");
inline const base::Error& ErrMobilePort = base::Sentinel("Mobile invitation port is invalid");
inline const base::Error& ErrMobileCodeFormat =
    base::Sentinel("Mobile Wormhole code format is invalid");
inline const base::Error& ErrMobileCodeUnavailable =
    base::Sentinel("Mobile Wormhole code is invalid, expired or unavailable");
inline const base::Error& ErrNotMobileInvitation =
    base::Sentinel("Wormhole did not contain a Mobile invitation");
inline const base::Error& ErrMobileTooLarge =
    base::Sentinel("Mobile invitation exceeded its limit");
inline const base::Error& ErrMobileReceiptClock =
    base::Sentinel("Mobile invitation receipt clock unavailable");

// Deployment values, fixed at build time; they must match the inviting apps.
extern const char* const kCompanionAppID;
extern const char* const kMobileAppID;

inline constexpr size_t kMaxInvitationBytes = 2048;
inline constexpr std::chrono::minutes kInvitationLifetime{15};

inline constexpr jsonrecord::TextForm<base::Timestamp> kInvitationTime{&base::FormatTimestamp,
                                                                       &base::ParseTimestamp};

struct OptionalMediaRelay {
  std::string Status;
  std::string Address;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("status", &OptionalMediaRelay::Status),
      jsonrecord::Member("address", &OptionalMediaRelay::Address, jsonrecord::kOmitEmpty),
  };
};

// A Companion's invitation.
struct ConnectionData {
  std::string Format;
  std::string CompanionID;
  std::string Address;
  std::string Password;
  std::string Search;
  OptionalMediaRelay MediaRelay;
  base::Timestamp ExpiresAt;

  // `now` must be set and the expiry after it, at most 15 minutes; then the structure.
  base::Status Validate(continuous::WallTime now) const;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &ConnectionData::Format),
      jsonrecord::Member("companion_id", &ConnectionData::CompanionID),
      jsonrecord::Member("address", &ConnectionData::Address),
      jsonrecord::Member("password", &ConnectionData::Password),
      jsonrecord::Member("search", &ConnectionData::Search),
      jsonrecord::Member("media_relay", &ConnectionData::MediaRelay),
      jsonrecord::Member("expires_at", &ConnectionData::ExpiresAt, kInvitationTime),
  };
};

// A Mobile app's invitation.
struct MobileConnectionData {
  std::string Format;
  std::string MobileID;
  std::string Address;
  std::string Password;
  base::Timestamp ExpiresAt;

  base::Status Validate(continuous::WallTime now) const;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &MobileConnectionData::Format),
      jsonrecord::Member("mobile_id", &MobileConnectionData::MobileID),
      jsonrecord::Member("address", &MobileConnectionData::Address),
      jsonrecord::Member("password", &MobileConnectionData::Password),
      jsonrecord::Member("expires_at", &MobileConnectionData::ExpiresAt, kInvitationTime),
  };
};

// A received invitation: its checked data and the continuous budget that began at receipt. A
// plain value; ask ValidateAt before each use.
template <typename Data>
struct Pending {
  Data data;
  std::shared_ptr<cspcontinuous::Limit> limit;

  const Data& Connection() const { return data; }
  base::Status ValidateAt(continuous::WallTime now) const;
};
template <>
base::Status Pending<ConnectionData>::ValidateAt(continuous::WallTime now) const;
template <>
base::Status Pending<MobileConnectionData>::ValidateAt(continuous::WallTime now) const;
using PendingInvitation = Pending<ConnectionData>;
using PendingMobileInvitation = Pending<MobileConnectionData>;

// Shows the caller the wormhole verifier text (hex) before the exchange goes on.
using VerifierFunc = std::function<void(const std::string&)>;

// Receives a Companion invitation with a display code. `ctx` null is "no context"; an empty
// `rendezvous` selects the Magic Wormhole client's default. Fills `out`, or empties it on
// failure.
base::Status ReceivePending(const base::Context* ctx, std::string_view display_code,
                            std::string_view rendezvous, const VerifierFunc& verifier,
                            PendingInvitation& out);
base::Result<PendingMobileInvitation> ReceiveMobilePending(const base::Context* ctx,
                                                           std::string_view mobile_code,
                                                           std::string_view rendezvous);

// The same on a given continuous clock, for tests that step the receipt budget.
base::Status receivePendingOn(std::shared_ptr<continuous::Clock> clock, const base::Context* ctx,
                              std::string_view display_code, std::string_view rendezvous,
                              const VerifierFunc& verifier, PendingInvitation& out);
base::Result<PendingMobileInvitation> receiveMobilePendingOn(
    std::shared_ptr<continuous::Clock> clock, const base::Context* ctx,
    std::string_view mobile_code, std::string_view rendezvous);

// The strict reading and the structure check of a received text, without the expiry.
base::Result<ConnectionData> parseConnectionData(std::string_view text);
base::Result<MobileConnectionData> parseMobileConnectionData(std::string_view text);

}  // namespace cspwormhole

#endif  // COMPANION_E2EE_CSPWORMHOLE_INVITATION_H_
