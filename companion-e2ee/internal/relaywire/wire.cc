/*
 * Parses relay lines and TLS server names by their form alone and keeps no state. A line is
 * trimmed first, then goes to one of two parsers, which split it on white space and test the
 * fields against the handle, locator and route rules. A v1 line comes back as a variant whose
 * refusal carries the reply to send, whereas a bad v2 line is just nullopt. Trimming and splitting
 * return views into the caller's text, which must outlive them; registrations own copies of their
 * fields.
 */
#include "companion-e2ee/internal/relaywire/wire.h"

#include <algorithm>

#include "base/encoding.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"

namespace relaywire {

namespace {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool validHandle(std::string_view handle) {
  if (handle.size() < 24 || handle.size() > 128) return false;
  return std::all_of(handle.begin(), handle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool validLocator(std::string_view locator) {
  // The prefix takes 7 characters and the digest 64, hence 71. Checking the length first also
  // keeps `begin() + 7` below within the string.
  if (locator.size() != 71) return false;
  if (!locator.starts_with("sha256:") && !locator.starts_with("public:")) return false;
  return std::all_of(locator.begin() + 7, locator.end(), LowerHex);
}

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && Space(line.front())) line.remove_prefix(1);
  while (!line.empty() && Space(line.back())) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !Space(line[i])) ++i;
    // Trailing white space ends the scan with `i == start`, which must not add an empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string ErrLine(std::string_view reason) {
  std::string line = "ERR ";
  line.append(reason.substr(0, kMaxReasonBytes));
  line.push_back('\n');
  return line;
}

std::optional<std::string> handleFromSNI(std::string_view server_name, std::string_view suffix) {
  if (server_name.ends_with('.')) server_name.remove_suffix(1);
  std::string name(server_name);
  std::transform(name.begin(), name.end(), name.begin(), LowerAscii);
  // An empty suffix would match every name, so it is refused. The match also guarantees that the
  // subtraction below cannot wrap.
  if (suffix.empty() || !std::string_view(name).ends_with(suffix)) return std::nullopt;
  name.resize(name.size() - suffix.size());
  if (name.find('.') != std::string::npos || !validHandle(name)) return std::nullopt;
  return name;
}

RelayV1Line ParseRelayV1Line(std::string_view trimmed) {
  const std::vector<std::string_view> f = SplitFields(trimmed);
  // An identity line with a bad handle is not answered here: it falls through to the registration
  // checks, whose handle test refuses it.
  if (f.size() == 4 && f[0] == kRelayV1 && f[1] == "identity" && f[2] == "client" &&
      validHandle(f[3])) {
    return IdentityRequestLine{};
  }
  if (f.size() == 4 && f[0] == kRelayV1 && f[1] == "resolve" && f[2] == kRoleController) {
    return ResolveLine{std::string(f[3])};
  }
  // Faults in the field count, version, handle or proof answer "invalid registration"; faults in
  // the mode, role or locator are tested later and answer "invalid role". A line with both kinds
  // gets the first, so the order of these checks decides the reply.
  if (f.size() < 4 || f.size() > 6 || f[0] != kRelayV1 || !validHandle(f[3])) {
    return RefusedLine{kReplyInvalidRegistration};
  }
  RegistrationLine line{std::string(f[1]), std::string(f[2]), std::string(f[3]), {}, {}};
  if (f.size() == 6) {
    std::optional<base::Bytes> proof;
    if (f[5].starts_with("proof:")) proof = base::Base64UrlDecode(f[5].substr(6));
    if (!proof || proof->empty() || proof->size() > kMaxProofBytes) {
      return RefusedLine{kReplyInvalidRegistration};
    }
    line.proof = std::move(*proof);
  }
  const bool frame = line.mode == kModeFrame;
  const bool raw = line.mode == kModeRaw;
  const bool endpoint = line.role == kRoleEndpoint;
  if ((!raw && !frame) || (!endpoint && line.role != kRoleController)) {
    return RefusedLine{kReplyInvalidRole};
  }
  // Raw mode is for endpoints and takes exactly four fields, so neither a locator nor a proof can
  // come with it.
  if (raw && (!endpoint || f.size() > 4)) return RefusedLine{kReplyInvalidRole};
  if (f.size() >= 5) {
    if (!validLocator(f[4])) return RefusedLine{kReplyInvalidRole};
    line.locator = std::string(f[4]);
  }
  return line;
}

std::optional<RelayV2Line> ParseRelayV2Line(std::string_view trimmed) {
  const std::vector<std::string_view> f = SplitFields(trimmed);
  if (f.size() != 4 || f[0] != kRelayV2) return std::nullopt;
  if (f[1] != kKindFrame && f[1] != kKindPostJoin) return std::nullopt;
  if (f[2] != kRoleEndpoint && f[2] != kRoleController) return std::nullopt;
  std::optional<base::Bytes> route = base::Base64UrlDecode(f[3]);
  // The copy below fills a fixed 32-byte array, so the length has to be exact before it runs.
  if (!route || route->size() != 32) return std::nullopt;
  if (base::AllZero(*route)) return std::nullopt;
  RelayV2Line line{std::string(f[1]), std::string(f[2]), {}};
  std::copy(route->begin(), route->end(), line.route.begin());
  return line;
}

}  // namespace relaywire
