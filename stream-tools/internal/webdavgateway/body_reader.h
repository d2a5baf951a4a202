#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_BODY_READER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_BODY_READER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"

namespace webdavgateway {

inline const base::Error& ErrReadDeadline = base::Sentinel("request body read deadline passed");
inline const base::Error& ErrNoProgress = base::Sentinel("no progress reading the request body");
inline const base::Error& ErrBodyCap = base::Sentinel("request body too large");

// The body of one request as it arrives. Read gives some bytes, base::ErrEOF at the end of the
// body, or the failure that ended it (the read deadline, a broken connection); a read may also
// give no bytes and no failure.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(base::MutableByteSpan buffer) = 0;
  // Each further read of the connection must have received something within `d` from now.
  virtual void SetReadTimeout(std::chrono::nanoseconds d) = 0;
};

// A body that was read whole before routing.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(const std::string& body) : body_(body) {}
  base::Result<size_t> Read(base::MutableByteSpan buffer) override;
  void SetReadTimeout(std::chrono::nanoseconds) override {}

 private:
  const std::string& body_;
  size_t offset_ = 0;
};

// At most `cap` bytes of `inner`; past that, ErrBodyCap.
class CappedBodyReader : public BodyReader {
 public:
  CappedBodyReader(BodyReader& inner, int64_t cap) : inner_(inner), left_(cap) {}
  base::Result<size_t> Read(base::MutableByteSpan buffer) override;
  void SetReadTimeout(std::chrono::nanoseconds d) override { inner_.SetReadTimeout(d); }

 private:
  BodyReader& inner_;
  int64_t left_;
};

// Fills `buffer` from `body` until it is full or the first failure (the end of the body counts
// as one), which is returned in `failure` beside the bytes read so far. 100 empty reads in a row
// end the filling with ErrNoProgress.
size_t readWriteChunk(BodyReader& body, base::MutableByteSpan buffer,
                      std::optional<base::Error>& failure);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_BODY_READER_H_
