#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_UNICODE_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_UNICODE_H_

#include <string>
#include <string_view>

namespace webdavgateway {

// Unicode composed (NFC) and decomposed (NFD) forms of UTF-8 text. Text that is not valid UTF-8
// is returned unchanged: it has no normal form, and changing it would name another entry.
std::string ToNFC(std::string_view text);
std::string ToNFD(std::string_view text);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_UNICODE_H_
