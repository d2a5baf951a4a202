#ifndef COMPANION_E2EE_INTERNAL_RELAYWIRE_WIRE_H_
#define COMPANION_E2EE_INTERNAL_RELAYWIRE_WIRE_H_

// The text side of the relay wire: handles, locators, protocol lines and the reply lines a relay
// sends. Pure functions, shared by the relay server and its clients.
//
// The protocol flow. A relay reads the first byte of a connection:
// - 0x16 begins a TLS ClientHello (client_hello.h), read only for its server name and never
//   answered: the relay's control name hands the connection to the control service; otherwise
//   "<handle>" and the SNI suffix name a waiting raw endpoint, and the records read so far are
//   replayed to it before the bytes are copied both ways.
// - Anything else is one line of at most kMaxLineBytes, LF included, trimmed:
//   - "TW-REGISTRY/2 client ..." is the Registry's, handed on with the line.
//   - "TW-RELAY/2 <frame|post-join> <role> <route>" is a relay v2 registration (relay_v2.h): the
//     objects follow as frames, the relay answers "CHALLENGE <32 bytes>", the requester signs the
//     possession message and sends the 64 signature bytes, and the relay answers "OK" or a bound
//     acknowledgement (a post-join endpoint first "WAITING" and its observation) before frames.
//   - "TW-RELAY/1 identity client <handle>": one framed identity request, one framed answer in
//     a block of fixed size.
//   - "TW-RELAY/1 resolve controller <locator>": "OK <handle>" or "ERR locator unavailable".
//   - "TW-RELAY/1 <raw|frame> <role> <handle> [<locator> [proof:<base64url>]]": "OK" or
//     "ERR <reason>"; once the two sides are paired, raw bytes or frames (frame.h) both ways.
// Nothing may follow a registration line before its answer but the objects it announces.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace relaywire {

inline constexpr size_t kMaxLineBytes = 4096;  // LF included
inline constexpr size_t kMaxReasonBytes = 96;
inline constexpr size_t kMaxProofBytes = 2048;
inline constexpr std::string_view kRegistryLinePrefix = "TW-REGISTRY/2 client ";
inline constexpr std::string_view kRelayV2LinePrefix = "TW-RELAY/2 ";
inline constexpr std::string_view kRelayV1 = "TW-RELAY/1";
inline constexpr std::string_view kRoleEndpoint = "endpoint";
inline constexpr std::string_view kRoleController = "controller";
inline constexpr std::string_view kModeRaw = "raw";
inline constexpr std::string_view kModeFrame = "frame";
inline constexpr std::string_view kPlainAcknowledgement = "OK\n";
inline constexpr std::string_view kDefaultSNISuffix = ".relay.invalid";
// What a resolve of a "public:" locator reports in place of the endpoint's handle.
inline constexpr std::string_view kOpaqueResolveHandle =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline constexpr std::string_view kReplyInvalidRegistration = "ERR invalid registration\n";
inline constexpr std::string_view kReplyInvalidRole = "ERR invalid role\n";
inline constexpr std::string_view kReplyRegistrationUnavailable = "ERR registration unavailable\n";
inline constexpr std::string_view kReplyEarlyPayload = "ERR early payload\n";
inline constexpr std::string_view kReplyLocatorUnavailable = "ERR locator unavailable\n";

// 24 to 128 characters of a-z, 0-9 and "-".
bool validHandle(std::string_view handle);
// "sha256:" or "public:" and 64 characters of 0-9 and a-f.
bool validLocator(std::string_view locator);

// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimLine(std::string_view line);
// The fields between runs of white space.
std::vector<std::string_view> SplitFields(std::string_view line);

// "ERR ", the reason cut to its first 96 bytes, LF.
std::string ErrLine(std::string_view reason);

// The handle a raw controller's TLS server name names: one trailing "." dropped, compared without
// regard to case, ending in `suffix` (lower case, leading "."), the rest a valid handle.
std::optional<std::string> handleFromSNI(std::string_view server_name, std::string_view suffix);

// What a relay v1 line asks for, once it is known not to be a Registry or relay v2 line.
struct IdentityRequestLine {};
struct ResolveLine {
  std::string locator;  // the fourth field as sent; the resolve checks it
};
struct RegistrationLine {
  std::string mode;
  std::string role;
  std::string handle;
  std::string locator;  // empty without one
  base::Bytes proof;    // decoded; empty without one
};
// A line refused by its form alone: the reply to send.
struct RefusedLine {
  std::string_view reply;
};
using RelayV1Line = std::variant<IdentityRequestLine, ResolveLine, RegistrationLine, RefusedLine>;

// Classifies a trimmed relay v1 line as the relay reads it; locator authorisation, early payload
// and the tables are the server's.
RelayV1Line ParseRelayV1Line(std::string_view trimmed);

// A relay v2 registration line: kind, role and a 32-byte route that is not all zero.
struct RelayV2Line {
  std::string kind;  // "frame" or "post-join"
  std::string role;
  std::array<uint8_t, 32> route{};
};
std::optional<RelayV2Line> ParseRelayV2Line(std::string_view trimmed);

}  // namespace relaywire

#endif  // COMPANION_E2EE_INTERNAL_RELAYWIRE_WIRE_H_
