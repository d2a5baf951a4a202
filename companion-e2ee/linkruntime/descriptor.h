#ifndef COMPANION_E2EE_LINKRUNTIME_DESCRIPTOR_H_
#define COMPANION_E2EE_LINKRUNTIME_DESCRIPTOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

// The two inputs of a descriptor link: the link descriptor, which says where and as what an
// endpoint waits, and the endpoint's password. The descriptor's writer is the endpoint's side;
// this is what the link program accepts of it.
namespace linkruntime {

inline const base::Error& ErrDescriptorJSON = base::Sentinel("descriptor JSON rejected");
inline const base::Error& ErrDescriptorMediaRelay =
    base::Sentinel("media Relay is unavailable in this profile");
inline const base::Error& ErrDescriptorIdentity =
    base::Sentinel("descriptor identity or transport rejected");
inline const base::Error& ErrDescriptorLocator =
    base::Sentinel("descriptor public locator rejected");
inline const base::Error& ErrDescriptorCredentialKind =
    base::Sentinel("descriptor credential kind rejected");
inline const base::Error& ErrDescriptorRouteMode = base::Sentinel("descriptor route mode rejected");
inline const base::Error& ErrDescriptorExpired = base::Sentinel("descriptor is expired");
inline const base::Error& ErrDescriptorRouteHandle =
    base::Sentinel("descriptor route handle rejected");
inline const base::Error& ErrPrivateFile = base::Sentinel("bounded regular private file required");
inline const base::Error& ErrPasswordFile = base::Sentinel("bounded password file required");

inline constexpr size_t kMaxDescriptorBytes = 65536;
inline constexpr size_t kMaxPasswordFileBytes = 4096;

struct MediaRelay {
  std::string status;
  std::string address;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("status", &MediaRelay::status),
      jsonrecord::Member("address", &MediaRelay::address, jsonrecord::kOmitEmpty),
  };
};

struct Descriptor {
  int64_t version = 0;
  std::string profile;
  std::string endpoint_type;
  std::string endpoint_id;
  std::string computer_id;
  std::string session_id;
  std::string relay_address;
  std::string route_handle;
  std::string route_mode;
  std::string expires_at;
  int64_t grant_version = 0;
  uint64_t password_generation = 0;
  std::string credential_kind;
  std::optional<MediaRelay> media_relay;

  // The first rule that fails, in the order the rules are listed in descriptor.cc; the expiry
  // must lie after `now`.
  base::Status Validate(continuous::WallTime now) const;
  const std::string& EffectiveRouteHandle() const { return route_handle; }

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Descriptor::version),
      jsonrecord::Member("profile", &Descriptor::profile),
      jsonrecord::Member("endpoint_type", &Descriptor::endpoint_type),
      jsonrecord::Member("endpoint_id", &Descriptor::endpoint_id),
      jsonrecord::Member("computer_id", &Descriptor::computer_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("session_id", &Descriptor::session_id),
      jsonrecord::Member("relay_address", &Descriptor::relay_address),
      jsonrecord::Member("route_handle", &Descriptor::route_handle, jsonrecord::kOmitEmpty),
      jsonrecord::Member("route_mode", &Descriptor::route_mode, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expires_at", &Descriptor::expires_at),
      jsonrecord::Member("grant_version", &Descriptor::grant_version),
      jsonrecord::Member("password_generation", &Descriptor::password_generation),
      jsonrecord::Member("credential_kind", &Descriptor::credential_kind, jsonrecord::kOmitEmpty),
      jsonrecord::Member("media_relay", &Descriptor::media_relay, jsonrecord::kOmitEmpty),
  };
};

// A parsed descriptor and what its validation said; callers use the descriptor only without an
// error. An input that is no descriptor at all gives ErrDescriptorJSON and an empty descriptor.
struct ParsedDescriptor {
  Descriptor descriptor;
  base::Status status;
};

// 1 to 65,536 bytes of one JSON value (white space may follow), no undeclared member, names in
// any letter case with the last of a repeated member winning, then Validate at `now`.
ParsedDescriptor ParseDescriptor(base::ByteSpan bytes, continuous::WallTime now);
ParsedDescriptor ReadDescriptor(std::string_view path, continuous::WallTime now);

// A fresh copy of the password with white space trimmed from both ends: 8 to 1024 bytes.
base::Result<base::SecureBytes> ParsePassword(base::ByteSpan bytes);
// Reads an owner-private file of at most 4096 bytes as a password; the file's bytes in memory are
// wiped, the returned copy is the caller's to wipe.
base::Result<base::SecureBytes> ReadPassword(std::string_view path);

// The whole of a regular file of at most `max` bytes whose mode grants nothing to group or others,
// opened without following a symbolic link in its last component.
base::Result<base::SecureBytes> ReadPrivateFile(std::string_view path, size_t max);

}  // namespace linkruntime

#endif  // COMPANION_E2EE_LINKRUNTIME_DESCRIPTOR_H_
