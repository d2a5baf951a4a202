#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_NUMERIC_RANGE_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_NUMERIC_RANGE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace webdavgateway {

// One range of a Range or Content-Range header as the diagnostics report it; -1 marks what is
// absent or unusable.
struct NumericRange {
  int64_t start = -1;
  int64_t end = -1;
  int64_t total = -1;
  friend bool operator==(const NumericRange&, const NumericRange&) = default;
};

// Reads "prefix start-end[/total]" leniently for reports: anything unusable gives all -1.
NumericRange diagnosticNumericRange(std::string_view value, std::string_view prefix);

// A Content-Length value as a number, -1 when absent or unusable.
int64_t diagnosticContentLength(std::string_view value);

// One satisfiable byte range of a representation, both ends inclusive.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a Range header asks of a representation of `size` bytes.
struct RangeRequest {
  enum class Kind {
    kIgnore,         // not a byte range request we serve: answer with the whole representation
    kUnsatisfiable,  // no range overlaps the representation: 416
    kRanges,         // the satisfiable ranges, in request order
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges;
};

// Parses a Range header strictly (RFC 9110 byte ranges). A syntactically invalid header is
// ignored as the standard allows; at most 16 ranges are taken so that a hostile header cannot
// make the answer large.
RangeRequest ParseRange(std::string_view value, int64_t size);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_NUMERIC_RANGE_H_
