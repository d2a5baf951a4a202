#ifndef COMPANION_E2EE_INTERNAL_TURNACCESS_GRANT_H_
#define COMPANION_E2EE_INTERNAL_TURNACCESS_GRANT_H_

// Access to one media relay (TURN) node: the admitted grant, the credentials the Registry's media
// access service issues for it, and the relay descriptor (node id and TURN URLs) that media
// components are handed. Pure checks: every time comes from the caller.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace turnaccess {

inline const base::Error& ErrConfigurationRejected =
    base::Sentinel("Media Relay credential configuration rejected");
inline const base::Error& ErrScopeRejected =
    base::Sentinel("Media Relay credential scope rejected");
inline const base::Error& ErrAdmissionRejected = base::Sentinel("Media session admission rejected");

inline constexpr std::string_view kGrantDomain = "TW admitted TURN credential scope v1";
inline constexpr int64_t kMaxGrantLifetimeSeconds = 600;
inline constexpr size_t kMaxNodeID = 64;
inline constexpr size_t kMaxURLs = 3;
inline constexpr size_t kMaxURL = 320;
inline constexpr size_t kPasswordSize = 28;
inline constexpr size_t kPasswordBytes = 20;

using Bytes32 = std::array<uint8_t, 32>;

// The node name rule of every relay node id.
bool ValidNodeID(std::string_view id);

// Whole Unix seconds of a caller's time, rounded down.
int64_t UnixSeconds(continuous::WallTime now);

// The TURN credential scope a target admitted: one node, one media session, one participant.
struct Grant {
  std::string Domain;
  std::string NodeID;
  Bytes32 SessionBinding{};
  Bytes32 ParticipantKey{};
  Bytes32 RequestID{};
  int64_t ExpiresAtSeconds = 0;
  int64_t IssuedAtSeconds = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Grant::Domain),
      cspwire::Field(2, "NodeID", &Grant::NodeID),
      cspwire::Field(3, "SessionBinding", &Grant::SessionBinding),
      cspwire::Field(4, "ParticipantKey", &Grant::ParticipantKey),
      cspwire::Field(5, "RequestID", &Grant::RequestID),
      cspwire::Field(6, "ExpiresAtSeconds", &Grant::ExpiresAtSeconds),
      cspwire::Field(7, "IssuedAtSeconds", &Grant::IssuedAtSeconds),
  };

  // ErrScopeRejected unless the grant is well formed and valid at `now`: issued no later than now,
  // expiring after it (a grant is invalid in its expiry second), for at most 600 s.
  base::Status Validate(continuous::WallTime now) const;
  bool operator==(const Grant&) const = default;
};

// A relay node id and its TURN URLs, as the credentials carry them.
struct Descriptor {
  // ErrConfigurationRejected unless the node id follows the node name rule and the list holds 1
  // to 3 distinct URLs of the URL rule.
  static base::Status Validate(std::string_view node_id, const std::vector<std::string>& urls);
};

// The user name the media access service derives for a grant: the decimal expiry, ":tw-" and the
// hexadecimal SHA-256 of the grant's exact encoding.
base::Result<std::string> grantUsername(const Grant& grant);

// TURN credentials for one relay node. Holds a password, so it never prints its fields.
struct Credentials {
  std::string NodeID;
  cspwire::List<std::string> URLs;
  std::string Username;
  std::string Password;
  int64_t ExpiresAtSeconds = 0;
  int64_t RenewAfterSeconds = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "NodeID", &Credentials::NodeID),
      cspwire::Field(2, "URLs", &Credentials::URLs),
      cspwire::Field(3, "Username", &Credentials::Username),
      cspwire::Field(4, "Password", &Credentials::Password),
      cspwire::Field(5, "ExpiresAtSeconds", &Credentials::ExpiresAtSeconds),
      cspwire::Field(6, "RenewAfterSeconds", &Credentials::RenewAfterSeconds),
  };

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials() { base::Wipe(Password); }

  // ErrScopeRejected unless these are the credentials of `grant`, valid at `now`.
  base::Status ValidateFor(continuous::WallTime now, const Grant& grant) const;
  std::string String() const { return "TURN credentials [redacted]"; }
};

// When credentials for `grant` are due for renewal: two thirds into its lifetime.
int64_t RenewAfter(const Grant& grant);

}  // namespace turnaccess

#endif  // COMPANION_E2EE_INTERNAL_TURNACCESS_GRANT_H_
