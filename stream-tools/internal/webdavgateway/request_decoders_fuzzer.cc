// Clients send PROPFIND and LOCK bodies, Range, If and Timeout headers; decoding any of them must
// never fail other than by saying no, every accepted range must lie inside the representation,
// every accepted If header must keep its bounds and every lease time its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream-tools/internal/webdavgateway/dav_if.h"
#include "stream-tools/internal/webdavgateway/lock_body.h"
#include "stream-tools/internal/webdavgateway/numeric_range.h"
#include "stream-tools/internal/webdavgateway/propfind_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)webdavgateway::ParsePropfindBody(text);
  (void)webdavgateway::ParseLockBody(text);
  if (auto groups = webdavgateway::parseDAVIf(text)) {
    size_t conditions = 0;
    for (const auto& g : *groups) {
      if (g.lists.empty()) std::abort();
      for (const auto& list : g.lists) {
        if (list.empty()) std::abort();
        conditions += list.size();
      }
    }
    if (conditions > 64 || size > 8192) std::abort();
  }
  if (auto lease = webdavgateway::lockTimeout(text)) {
    if (lease->count() < 1 || *lease > webdavgateway::kMaxLease) std::abort();
  }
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
