#ifndef COMPANION_E2EE_CSPBULK_MESSAGE_H_
#define COMPANION_E2EE_CSPBULK_MESSAGE_H_

// Bulk transfer messages: whole files on the Link application channel, told apart from
// application envelopes by their own profile. The sender of a file sends open, chunks in order and
// finish; the receiver answers a verified file with ack; a receiver that expects a file may send
// ready first, which starts a queued sender; either end may cancel with a code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace cspbulk {

using Kind = uint64_t;
using Direction = uint64_t;

inline constexpr Kind kOpen = 1;
inline constexpr Kind kChunk = 2;
inline constexpr Kind kFinish = 3;
inline constexpr Kind kCancel = 4;
inline constexpr Kind kAck = 5;
inline constexpr Kind kReady = 6;

inline constexpr Direction kUpload = 1;    // the link program sends the file
inline constexpr Direction kDownload = 2;  // the Companion sends it

inline constexpr uint64_t kMaxSize = uint64_t{1} << 40;
inline constexpr size_t kMaxChunk = 49152;
inline constexpr size_t kMaxEncodedMessage = 61440;

struct Message {
  cspbulk::Kind Kind = 0;
  std::string TransferID;
  cspbulk::Direction Direction = 0;
  uint64_t Offset = 0;
  uint64_t TotalSize = 0;
  base::Bytes SHA256;
  base::SecureBytes Data;
  std::string CancelCode;

  bool operator==(const Message&) const = default;
};

bool validCancelCode(std::string_view code);
bool validTransferID(std::string_view id);

base::Status Validate(const Message& message);
base::Result<base::Bytes> Encode(const Message& message);
base::Result<Message> Decode(base::ByteSpan bytes);
// Decode into `message`, whose storage serves again, so that a stream of chunks is read without
// allocating for every chunk. On a failure its digest and data are wiped and empty.
base::Status DecodeTo(base::ByteSpan bytes, Message& message);

// Encode's bytes appended to the caller's storage, so that a stream of chunks reuses its buffers
// rather than allocating for every chunk; a chunk's data goes there straight from the message.
// It keeps no message bytes between calls. One task uses it at a time.
class MessageEncoder {
 public:
  MessageEncoder();
  ~MessageEncoder();
  MessageEncoder(const MessageEncoder&) = delete;
  MessageEncoder& operator=(const MessageEncoder&) = delete;

  // Appends the encoding of `message` to `out`; `out` is as it was on a failure.
  base::Status EncodeTo(const Message& message, base::SecureBytes& out);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// What the Link application client hands every bulk message it reads; the bulk controller.
class BulkReceiver {
 public:
  virtual ~BulkReceiver() = default;
  virtual base::Status ReceiveBulk(const base::Context& ctx, const Message& message) = 0;
};

}  // namespace cspbulk

#endif  // COMPANION_E2EE_CSPBULK_MESSAGE_H_
