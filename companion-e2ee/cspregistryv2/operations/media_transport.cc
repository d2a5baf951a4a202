/*
 * Decides whether a media transport description can be used at a given moment. Cheap checks on the
 * fixed strings, sizes and node ID run first, then the certificate is parsed and matched against
 * the time, the name and the server usage. Each failure gives the same error, so a caller cannot
 * tell which check refused.
 */
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <chrono>
#include <memory>

#include "companion-e2ee/internal/turnaccess/grant.h"

namespace cspregistryv2 {

namespace {

struct X509Free {
  void operator()(X509* x) { X509_free(x); }
};

// The explicit length 8 keeps the leading NUL in the set; without it the literal would end there,
// the set would be empty and no character would be refused.
bool ValidTLSName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxMediaTLSName &&
         name.find_first_of(std::string_view("\0\r\n\t /:@", 8)) == std::string_view::npos;
}

bool IsIPv4(const std::string& name) {
  in_addr addr;
  return inet_pton(AF_INET, name.c_str(), &addr) == 1;
}

}  // namespace

base::Status MediaTransportDescription::ValidateAt(continuous::WallTime now) const {
  const auto rejected = [] { return base::Fail(ErrMediaConfigurationRejected); };
  if (Domain != kMediaTransportDomain || ALPN != kMediaAccessALPN ||
      now == continuous::WallTime() || !ValidTLSName(TLSName)) {
    return rejected();
  }
  if (Certificate.empty() || Certificate.size() > kMaxMediaCertificate) return rejected();
  if (!RecommendedNode.empty() && !turnaccess::ValidNodeID(RecommendedNode)) return rejected();

  // d2i_X509 moves `der` past what it parsed, which is how trailing bytes show up below.
  const unsigned char* der = Certificate.data();
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &der, static_cast<long>(Certificate.size())));
  // One certificate and nothing after it.
  if (!cert || der != Certificate.data() + Certificate.size()) return rejected();
  const time_t t = static_cast<time_t>(turnaccess::UnixSeconds(now));
  // The start second is accepted and the end second is refused: with notAfter equal to `t` the
  // comparison gives 0.
  if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), t) > 0 ||
      ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), t) <= 0) {
    return rejected();
  }
  // A name without ":" can only be a DNS name or an IPv4 literal.
  int named = IsIPv4(TLSName) ? X509_check_ip_asc(cert.get(), TLSName.c_str(), 0)
                              : X509_check_host(cert.get(), TLSName.data(), TLSName.size(),
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  // The check functions return 1 for a match, 0 for none and negative values for errors, so a
  // plain truth test would accept errors.
  if (named != 1) return rejected();
  // Without the extension OpenSSL reports all usage bits set, so its presence has to be tested
  // first.
  if ((X509_get_extension_flags(cert.get()) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER) == 0) {
    return rejected();
  }
  return base::Ok();
}

}  // namespace cspregistryv2
