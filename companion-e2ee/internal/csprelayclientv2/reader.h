#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_READER_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace csprelayclientv2 {

// One frame's length prefix and the largest payload, so that a whole frame fits the buffer.
inline constexpr size_t kReaderBufferSize = 2097152 + 4;

// The buffered reader over a relay socket that the registration reads its lines through and
// that the stream then inherits, so that bytes the relay sent right behind its acknowledgement
// are the start of the first frame rather than lost. Used on the socket's executor only.
class BufferedReader {
 public:
  explicit BufferedReader(std::shared_ptr<cspcarrier::Connection> socket,
                          size_t size = kReaderBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // One byte; base::ErrEOF at the end of the stream, otherwise the socket's error.
  cspcarrier::Task<base::Result<uint8_t>> ReadByte();
  // Exactly `out.size()` bytes: base::ErrEOF when the stream ends before the first one,
  // base::ErrUnexpectedEOF after it, otherwise the socket's error.
  cspcarrier::Task<base::Status> ReadFull(base::MutableByteSpan out);
  size_t Buffered() const { return end_ - begin_; }
  size_t size() const { return buffer_.size(); }
  const std::shared_ptr<cspcarrier::Connection>& socket() const { return socket_; }

 private:
  cspcarrier::Task<base::Status> Fill();

  std::shared_ptr<cspcarrier::Connection> socket_;
  base::SecureBytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_READER_H_
