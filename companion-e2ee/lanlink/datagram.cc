/*
 * Builds and checks the two JSON datagrams of a discovery exchange. Both sides recompute an
 * HMAC-SHA256 from the decoded members instead of the received bytes, so they must agree on the
 * field order and on how a descriptor is written. The querier calls EncodeQuery, the responder
 * Answer, the querier then AcceptResponse with the nonce it sent. Nothing is kept between calls;
 * time comes in as an argument.
 */
#include "companion-e2ee/lanlink/datagram.h"

#include "base/encoding.h"
#include "base/primitives/hmac.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace lanlink {
namespace {

constexpr int64_t kVersion = 1;
constexpr std::string_view kQueryKind = "discover";
constexpr std::string_view kResponseKind = "descriptor";
// A query is answered from the moment it is made until ten seconds ahead.
constexpr int64_t kQueryWindowMs = 10000;

// The wire form of a query; auth covers the four members before it.
struct Query {
  int64_t version = 0;
  std::string kind;
  std::string nonce;
  int64_t expires_at_ms = 0;
  std::string auth;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Query::version),
      jsonrecord::Member("kind", &Query::kind),
      jsonrecord::Member("nonce", &Query::nonce),
      jsonrecord::Member("expires_at_ms", &Query::expires_at_ms),
      jsonrecord::Member("auth", &Query::auth),
  };
};

struct Response {
  int64_t version = 0;
  std::string kind;
  std::string query_nonce;
  Descriptor descriptor;
  std::string auth;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Response::version),
      jsonrecord::Member("kind", &Response::kind),
      jsonrecord::Member("query_nonce", &Response::query_nonce),
      jsonrecord::Member("descriptor", &Response::descriptor),
      jsonrecord::Member("auth", &Response::auth),
  };
};

// Labelled fields, each followed by one zero byte but the last.
std::string macInput(std::string_view label, int64_t version, std::string_view kind,
                     std::string_view nonce, std::string_view last) {
  std::string out(label);
  const std::string version_text = std::to_string(version);
  // The zero bytes mark where a field ends: without them kind "ab" with nonce "c" would give the
  // same input as kind "a" with nonce "bc".
  for (std::string_view part : {std::string_view(version_text), kind, nonce, last}) {
    out += '\0';
    out += part;
  }
  return out;
}

std::string queryMAC(base::ByteSpan key, const Query& q) {
  std::string input =
      macInput("tw-lan-query-v1", q.version, q.kind, q.nonce, std::to_string(q.expires_at_ms));
  return base::HexEncode(primitives::HmacSha256(key, base::AsBytes(input)));
}

// The descriptor goes in as its JSON text, which the receiver writes again from what it decoded. A
// change to Descriptor's members or to their order therefore changes the authenticator, and both
// sides must make it together.
std::string responseMAC(base::ByteSpan key, const Response& r) {
  std::string input = macInput("tw-lan-response-v1", r.version, r.kind, r.query_nonce,
                               jsonrecord::WriteConventional(r.descriptor));
  return base::HexEncode(primitives::HmacSha256(key, base::AsBytes(input)));
}

// A received authenticator: hexadecimal of either case, 32 bytes, equal in constant time.
bool authentic(std::string_view received, const std::string& expected_hex) {
  std::optional<base::Bytes> got = base::HexDecode(received);
  std::optional<base::Bytes> want = base::HexDecode(expected_hex);
  // Decoded bytes are compared, not text, so "AB" and "ab" match; text that is not hexadecimal
  // gives no value and fails.
  return got && want && got->size() == 32 && base::ConstantTimeEqual(*got, *want);
}

}  // namespace

std::string EncodeQuery(base::ByteSpan key, std::string_view nonce, int64_t expires_at_ms) {
  Query q{.version = kVersion,
          .kind = std::string(kQueryKind),
          .nonce = std::string(nonce),
          .expires_at_ms = expires_at_ms};
  q.auth = queryMAC(key, q);
  return jsonrecord::WriteConventional(q);
}

base::Result<std::string> Answer(base::ByteSpan key, std::string_view query,
                                 const Descriptor& descriptor, continuous::WallTime now) {
  Query q;
  const int64_t now_ms = continuous::UnixMS(now);
  // With now_ms 1777629600000, expiries from 1777629600000 to 1777629610000 pass, both ends
  // included. Our own nonces have 24 characters (18 bytes as base64url), inside the 22 to 64
  // allowed. Each failed check gives the same error.
  if (!jsonrecord::ReadStrict(query, q) || q.version != kVersion || q.kind != kQueryKind ||
      q.nonce.size() < 22 || q.nonce.size() > 64 || q.expires_at_ms < now_ms ||
      q.expires_at_ms > now_ms + kQueryWindowMs || !authentic(q.auth, queryMAC(key, q))) {
    return base::Fail(ErrAuthenticationRejected);
  }
  // Checked again for each query, because a descriptor that was valid at the start runs out within
  // ten minutes.
  if (auto valid = descriptor.Validate(now); !valid) return base::Fail(valid.error());
  Response r{.version = kVersion,
             .kind = std::string(kResponseKind),
             .query_nonce = q.nonce,
             .descriptor = descriptor};
  r.auth = responseMAC(key, r);
  return jsonrecord::WriteConventional(r);
}

std::optional<Descriptor> AcceptResponse(base::ByteSpan key, std::string_view datagram,
                                         std::string_view nonce) {
  Response r;
  // The nonce ties the response to one query, so a correctly authenticated response to an earlier
  // query is refused here.
  if (!jsonrecord::ReadStrict(datagram, r) || r.version != kVersion || r.kind != kResponseKind ||
      r.query_nonce != nonce || !authentic(r.auth, responseMAC(key, r))) {
    return std::nullopt;
  }
  return r.descriptor;
}

}  // namespace lanlink
