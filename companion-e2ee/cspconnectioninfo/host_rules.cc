/*
 * Decides whether a configured host is written in its one accepted spelling. DNS names pass cheap
 * byte checks, then an ICU round trip, then a check of each label; IP literals are parsed and
 * printed again. In both cases text that does not come back byte for byte is refused and not
 * normalised. ValidateFixedServiceAddress accepts either kind and adds the port range.
 */
#include "companion-e2ee/cspconnectioninfo/host_rules.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <memory>
#include <string>

#include "companion-e2ee/cspconnectioninfo/ip_address.h"

namespace cspconnectioninfo {

namespace {

// ICU's UTS #46 instances are immutable once built and may be shared by any number of threads.
const icu::IDNA* Uts46() {
  // Built once, on first use, under the language's guarantee for static locals. A failed build is
  // remembered as null for the life of the process, and every DNS name is then refused.
  static const icu::IDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The non-transitional flags keep characters such as "ß", which a transitional mapping would
    // turn into "ss", so that a label encoding one can survive the round trip.
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status));
    return U_SUCCESS(status) ? made.release() : nullptr;
  }();
  return idna;
}

// ICU also reports DNS length errors (empty labels, labels over 63 bytes, names over 253 bytes)
// through IDNAInfo, so a result without errors has passed the length checks.
bool RoundTripsUnchanged(std::string_view host) {
  const icu::IDNA* idna = Uts46();
  if (idna == nullptr) return false;
  std::string unicode;
  icu::StringByteSink<std::string> to_unicode(&unicode);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  // The narrowing to int32_t loses nothing, since validDNSALabel has already limited the host to
  // 253 bytes.
  idna->nameToUnicodeUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())),
                          to_unicode, info, status);
  if (U_FAILURE(status) || info.hasErrors()) return false;
  std::string ascii;
  icu::StringByteSink<std::string> to_ascii(&ascii);
  icu::IDNAInfo back;
  idna->nameToASCII_UTF8(icu::StringPiece(unicode.data(), static_cast<int32_t>(unicode.size())),
                         to_ascii, back, status);
  if (U_FAILURE(status) || back.hasErrors()) return false;
  // Error-free conversion is not enough: ICU also maps input to a canonical form, and this
  // comparison refuses a host that was changed on the way.
  return ascii == host;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool validDNSALabel(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.back() == '.') return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  if (!RoundTripsUnchanged(host)) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    // For "a.b" the first pass takes "a" and sets start to 2; the second finds no dot and takes
    // the rest, "b". Two dots in a row give an empty label, which ValidLabel refuses.
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!ValidLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validIPLiteral(std::string_view host) {
  auto address = IPAddress::Parse(host);
  if (!address || address->Is4In6() || address->HasZone()) return false;
  // "2a00:1450::01" parses but prints as "2a00:1450::1", so it is refused.
  return address->String() == host;
}

base::Status ValidateFixedServiceAddress(std::string_view host, uint64_t port) {
  if (port < 1 || port > 65535 || !(validDNSALabel(host) || validIPLiteral(host))) {
    return base::Fail(ErrFixedServiceAddress);
  }
  return base::Ok();
}

}  // namespace cspconnectioninfo
