/*
 * Decides whether a TURN grant, a relay description and a set of issued credentials are well
 * formed and belong together at a given time. Credentials::ValidateFor joins the parts: it runs
 * Grant::Validate and Descriptor::Validate, then recomputes the renewal time and the user name
 * from the grant and compares them with what the credentials carry. Results depend on the
 * arguments alone, with no clock read and no shared state. A refusal is one of two sentinel errors
 * and does not say which check failed.
 */
#include "companion-e2ee/internal/turnaccess/grant.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"

namespace turnaccess {

namespace {

// Separators may not come first: "turn-1.test" passes, "-turn" does not. Upper case is refused
// everywhere, so one node cannot be spelled in two cases.
bool NodeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '-' || c == '.' || c == '_');
}

bool ValidPort(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so the uint32_t cannot overflow before the range
  // check. Leading zeros are accepted: "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

// The opaque part "host:port", or "[v6]:port"; a host with colons must be bracketed.
bool ValidHostPort(std::string_view opaque) {
  std::string_view host;
  std::string_view port;
  if (!opaque.empty() && opaque.front() == '[') {
    size_t close = opaque.find(']');
    if (close == std::string_view::npos || close + 1 >= opaque.size() || opaque[close + 1] != ':') {
      return false;
    }
    host = opaque.substr(1, close - 1);
    port = opaque.substr(close + 2);
  } else {
    size_t colon = opaque.find(':');
    // A second colon means an unbracketed IPv6 host, where the start of the port would be
    // ambiguous.
    if (colon == std::string_view::npos || opaque.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    host = opaque.substr(0, colon);
    port = opaque.substr(colon + 1);
  }
  // The explicit length 10 keeps the leading NUL in the set; built from the bare literal, the view
  // would end there and be empty.
  if (host.empty() || host.find_first_of(std::string_view("\0\r\n\t /%@[]", 10)) != host.npos) {
    return false;
  }
  return ValidPort(port);
}

bool ValidURL(std::string_view text) {
  if (text.size() > kMaxURL) return false;
  // RFC 3986 allows brackets only inside an authority, so the opaque form of an IPv6 TURN URL
  // would not parse; its bracketed host is set aside for the parser and checked below instead.
  std::string parsed(text);
  // Only the parser's copy changes: "turn:[::1]:3478?transport=udp" is parsed as
  // "turn:h:3478?transport=udp".
  size_t colon = parsed.find(':');
  if (colon != std::string::npos && colon + 1 < parsed.size() && parsed[colon + 1] == '[') {
    size_t close = parsed.find(']', colon);
    if (close == std::string::npos) return false;
    parsed.replace(colon + 1, close - colon, "h");
  }
  auto url = boost::urls::parse_uri(parsed);
  if (!url) return false;
  std::string_view scheme = url->scheme();
  if (scheme != "turn" && scheme != "turns") return false;
  if (url->has_authority() || url->has_fragment() || !url->has_query()) return false;
  // The opaque part as written: everything between the scheme's colon and the query.
  size_t query = text.find('?');
  if (query == std::string_view::npos) return false;
  // This reads the original text, not the parser's copy, so a bracketed host is judged as it was
  // written.
  if (!ValidHostPort(text.substr(scheme.size() + 1, query - scheme.size() - 1))) return false;
  auto params = url->params();
  if (params.size() != 1) return false;
  auto param = *params.begin();
  if (param.key != "transport" || !param.has_value) return false;
  if (param.value != "udp" && param.value != "tcp") return false;
  // "turns" is accepted only with tcp, while "turn" may use either transport.
  return scheme == "turn" || param.value == "tcp";
}

}  // namespace

bool ValidNodeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxNodeID) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!NodeByte(id[i], i == 0)) return false;
  }
  return true;
}

int64_t UnixSeconds(continuous::WallTime now) {
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

base::Status Grant::Validate(continuous::WallTime now) const {
  int64_t t = UnixSeconds(now);
  // The order matters for the last subtraction: by then both times are known to be positive and in
  // order, so it cannot overflow. A grant issued at 1000 and expiring at 1600 holds from 1000
  // through 1599; an expiry of 1601 is refused at once.
  if (Domain != kGrantDomain || !ValidNodeID(NodeID) || base::AllZero(SessionBinding) ||
      base::AllZero(ParticipantKey) || base::AllZero(RequestID) || t >= ExpiresAtSeconds ||
      IssuedAtSeconds < 1 || IssuedAtSeconds > t || IssuedAtSeconds >= ExpiresAtSeconds ||
      ExpiresAtSeconds - IssuedAtSeconds > kMaxGrantLifetimeSeconds) {
    return base::Fail(ErrScopeRejected);
  }
  return base::Ok();
}

base::Status Descriptor::Validate(std::string_view node_id, const std::vector<std::string>& urls) {
  if (!ValidNodeID(node_id) || urls.empty() || urls.size() > kMaxURLs) {
    return base::Fail(ErrConfigurationRejected);
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!ValidURL(urls[i])) return base::Fail(ErrConfigurationRejected);
    // URLs are compared as text with the earlier ones; with at most kMaxURLs entries the nested
    // loop stays tiny.
    for (size_t j = 0; j < i; ++j) {
      if (urls[j] == urls[i]) return base::Fail(ErrConfigurationRejected);
    }
  }
  return base::Ok();
}

base::Result<std::string> grantUsername(const Grant& grant) {
  base::SecureBytes encoded;
  if (!cspwire::MarshalExactTo(grant, encoded)) return base::Fail(ErrScopeRejected);
  auto digest = primitives::Sha256(encoded);
  return std::to_string(grant.ExpiresAtSeconds) + ":tw-" + base::HexEncode(digest);
}

int64_t RenewAfter(const Grant& grant) {
  // Multiplying before dividing keeps the precision: issued at 1000 and expiring at 1300 gives
  // 1000 + 600 / 3 = 1200. The division drops any fraction.
  return grant.IssuedAtSeconds + ((grant.ExpiresAtSeconds - grant.IssuedAtSeconds) * 2) / 3;
}

base::Status Credentials::ValidateFor(continuous::WallTime now, const Grant& grant) const {
  // The grant is checked first, so RenewAfter works on times already known to be in range. A bad
  // relay list is reported as ErrScopeRejected here, not as the configuration error.
  if (!grant.Validate(now) || NodeID != grant.NodeID || !Descriptor::Validate(NodeID, URLs.items()) ||
      ExpiresAtSeconds != grant.ExpiresAtSeconds || Password.size() != kPasswordSize ||
      RenewAfterSeconds != RenewAfter(grant)) {
    return base::Fail(ErrScopeRejected);
  }
  auto username = grantUsername(grant);
  if (!username || Username != *username) return base::Fail(ErrScopeRejected);
  // Canonical form: the 20 bytes encode back to exactly this text, so padding bits are zero.
  base::SecretArray<kPasswordBytes> raw;
  size_t length = 0;
  // With no end pointer given, libsodium fails unless the whole text is consumed. Twenty bytes
  // take 27 symbols and one "=", which is the 28 of kPasswordSize.
  if (sodium_base642bin(raw.data(), raw.size(), Password.data(), Password.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != kPasswordBytes) {
    return base::Fail(ErrScopeRejected);
  }
  char again[sodium_base64_ENCODED_LEN(kPasswordBytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(again, sizeof(again), raw.data(), length, sodium_base64_VARIANT_ORIGINAL);
  bool canonical = std::string_view(again) == Password;
  // The comparison reads this buffer, so its result is stored first; wiping before the return
  // clears the copy on both outcomes.
  base::Wipe(again, sizeof(again));
  if (!canonical) return base::Fail(ErrScopeRejected);
  return base::Ok();
}

}  // namespace turnaccess
