// Clients send PROPFIND bodies and Range headers; decoding either must never fail other than by
// saying no, and every accepted range must lie inside the representation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream-tools/internal/webdavgateway/numeric_range.h"
#include "stream-tools/internal/webdavgateway/propfind_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)webdavgateway::ParsePropfindBody(text);
  for (int64_t length : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{1} << 40}) {
    webdavgateway::RangeRequest r = webdavgateway::ParseRange(text, length);
    for (const webdavgateway::ByteRange& b : r.ranges) {
      if (b.first < 0 || b.first > b.last || b.last >= length) std::abort();
    }
  }
  webdavgateway::NumericRange n = webdavgateway::diagnosticNumericRange(text, "bytes=");
  if (n.start < -1 || (n.end != -1 && n.end < n.start)) std::abort();
  return 0;
}
