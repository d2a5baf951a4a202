#ifndef STREAM_TOOLS_WORMHOLE_CLIENT_H_
#define STREAM_TOOLS_WORMHOLE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/primitives/hash.h"
#include "base/result.h"
#include "stream-tools/wormhole/protocol.h"
#include "stream-tools/wormhole/rendezvous.h"
#include "stream-tools/wormhole/transit.h"
#include "streaming-worker/continuous/clock.h"

namespace wormhole {

inline constexpr const char* kDefaultAppID = "lothar.com/wormhole/text-or-file-xfer";
inline constexpr const char* kDefaultRendezvousURL = "ws://relay.magic-wormhole.io:4000/v1";
inline constexpr const char* kDefaultTransitRelayAddress = "transit.magic-wormhole.io:4001";
// The sender's read and record size: 16,384 bytes on the wire with the authenticator.
inline constexpr size_t kSendChunk = 16368;

inline const base::Error& ErrRecordTooLong =
    base::Sentinel("record exceeds offered transfer length");
inline const base::Error& ErrSourceShort =
    base::Sentinel("source ended before the offered size was sent");

// The settings of one send or receive.
struct Client {
  std::string AppID;
  std::string RendezvousURL;
  std::string TransitRelayAddress;
  int PassPhraseComponentLength = 0;
  std::function<bool(const std::string&)> VerifierOk;
  std::string FileMetadata;  // raw JSON for the offer member "tw_metadata"
  // What the transfer's bounds are measured on; the system's continuous clock when null.
  std::shared_ptr<continuous::Clock> Continuous;

  std::string appID() const { return AppID.empty() ? kDefaultAppID : AppID; }
  std::string url() const { return RendezvousURL.empty() ? kDefaultRendezvousURL : RendezvousURL; }
  std::string relayAddr() const {
    return TransitRelayAddress.empty() ? kDefaultTransitRelayAddress : TransitRelayAddress;
  }
};

base::Status validateRelayAddr(const Client& c);

// A source the sender reads from start to end after finding its size.
class ReadSeeker : public base::Reader {
 public:
  // Like lseek: returns the new position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class FdReadSeeker : public ReadSeeker {
 public:
  explicit FdReadSeeker(int fd) : fd_(fd) {}
  base::IoResult Read(base::MutableByteSpan out) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  int fd_;
};

struct SendResult {
  bool OK = false;
  std::optional<base::Error> Error;
};

struct sendOptions {
  std::function<void(int64_t sent, int64_t total)> progressFunc;
};
using SendOption = std::function<base::Status(sendOptions&)>;
SendOption progressSendOption(std::function<void(int64_t, int64_t)> progress);

// A running send: the code at once, the outcome later. Destroying it ends the send task.
class SendOperation {
 public:
  ~SendOperation();
  const std::string& Code() const { return code_; }
  // The one result, or the end of `ctx` (whose error is returned).
  base::Result<SendResult> Wait(const base::Context& ctx);

 private:
  friend struct SendStarter;
  SendOperation() = default;
  std::string code_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SendResult> result_;
  std::thread thread_;
};

base::Result<std::unique_ptr<SendOperation>> SendFile(const Client& c, const base::Context& ctx,
                                                      const std::string& name, ReadSeeker& file,
                                                      std::vector<SendOption> options = {});
base::Result<std::unique_ptr<SendOperation>> SendDirectoryArchive(
    const Client& c, const base::Context& ctx, const std::string& name, ReadSeeker& zip,
    int64_t uncompressed_bytes, int64_t file_count, std::vector<SendOption> options = {});

enum TransferType : int { TransferFile = 1, TransferDirectory = 2, TransferText = 3 };
std::string TransferTypeName(int type);

// What `Receive` found: the offer, read like a stream once accepted, or refused.
class IncomingMessage : public base::Reader {
 public:
  ~IncomingMessage() override;
  base::IoResult Read(base::MutableByteSpan out) override;
  base::Status Reject();
  base::Status Close();

  std::string FileMetadata;
  std::string Name;
  int Type = 0;
  int64_t TransferBytes64 = 0;
  int64_t UncompressedBytes64 = 0;
  int64_t FileCount = 0;

 private:
  friend base::Result<std::unique_ptr<IncomingMessage>> Receive(const Client&, const base::Context&,
                                                                const std::string&);
  IncomingMessage() = default;
  base::Status initializeTransfer();
  void CloseRendezvous(const std::optional<base::Error>& err);

  base::Context ctx_;
  Client client_;
  std::unique_ptr<rendezvous::Client> rc_;
  std::unique_ptr<clientProtocol> proto_;
  Json peer_transit_;
  std::unique_ptr<fileTransport> transport_;
  std::string text_;
  size_t text_pos_ = 0;
  bool transferInitialized_ = false;
  std::unique_ptr<transportCryptor> cryptor_;
  base::Subscription stopCancel_;
  base::Bytes buf_;
  size_t buf_pos_ = 0;
  int64_t readCount_ = 0;
  primitives::Sha256Hasher sha256_;
  std::optional<base::Error> readErr_;
};

base::Result<std::unique_ptr<IncomingMessage>> Receive(const Client& c, const base::Context& ctx,
                                                       const std::string& code);

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_CLIENT_H_
