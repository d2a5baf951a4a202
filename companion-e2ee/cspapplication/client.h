#ifndef COMPANION_E2EE_CSPAPPLICATION_CLIENT_H_
#define COMPANION_E2EE_CSPAPPLICATION_CLIENT_H_

// The link program's end of the Link application protocol on one connection to a Companion
// product, from the end of login on. It is the only reader and writer of that connection: it
// sends requests and bulk messages as secure frames, matches every response to its waiting
// request, and hands bulk messages to the bulk controller. Any violation by the peer ends it, and
// so does a caller that gives up on a request: the first failure closes the connection and the
// secure channel and is what every waiting and later request gets.
//
// Use: NewClient, SetBulkReceiver (optional), Start, then Request and SendBulk from any number of
// threads, Close at the end.
//
// Two locks: write_mu_ keeps sealing and writing of one message together so that frames leave in
// sequence order; mu_ guards the rest. Neither is taken while the other is held. A waiting
// request is woken on its own condition, after mu_ is released, so that a reply wakes its caller
// alone and the caller does not wake only to wait for the lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspbulk/message.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspapplication {

inline constexpr size_t kMaxPending = 16;
inline constexpr size_t kMaxRetained = 256;
inline constexpr size_t kMaxPermitResponse = 24576;

inline const base::Error& ErrClientBusy =
    base::Sentinel("Link application client is unavailable or busy");
inline const base::Error& ErrClientClosed = base::Sentinel("Link application client closed");
inline const base::Error& ErrClientClosedLocally =
    base::Sentinel("Link application client closed locally");
inline const base::Error& ErrRequestRefused =
    base::Sentinel("Link application client request rejected");
inline const base::Error& ErrUnexpectedCorrelation =
    base::Sentinel("unexpected Link application response correlation");
inline const base::Error& ErrBulkReceiveFailed =
    base::Sentinel("Link application bulk receive failed");

// The byte stream to the Companion. Close may be called from any thread and makes a blocked Read
// or Write return.
class Connection : public base::Reader, public base::Writer {
 public:
  virtual void Close() = 0;
};

class Client {
 public:
  // `wall` dates media permit checks; the system's wall clock when null.
  static base::Result<std::unique_ptr<Client>> NewClient(
      std::unique_ptr<Connection> connection, std::unique_ptr<csplogin::SecureChannel> secure,
      continuous::WallClock* wall = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The receiver must outlive the client.
  base::Status SetBulkReceiver(cspbulk::BulkReceiver* receiver);
  base::Status Start(const base::Context& ctx);
  // An error response comes back as a message with its code and text, not as an error.
  base::Result<Message> Request(const base::Context& ctx, const Message& request);
  // As Request for the call `call` under its own identifier; its bytes were checked when it was
  // made and are not read again.
  base::Result<Message> RequestCall(const base::Context& ctx, const CheckedCallRequest& call);
  base::Status SendBulk(const base::Context& ctx, const cspbulk::Message& message);
  void Close();
  // Ends when the client has failed or closed.
  base::Context Done() const { return ctx_; }

 private:
  struct clientResult {
    Message message;
    std::optional<base::Error> err;
  };
  struct pendingResponse {
    Method method = 0;
    std::optional<clientResult> result;
    // Wakes only this request's caller, once its result is set or its wait must end; waited on
    // under mu_.
    std::condition_variable done;
    std::optional<turnaccess::PermitRequest> media;
    std::optional<MediaSignalRequest> signal;
  };
  struct WriteResult {
    base::Status status;
    bool attempted = false;
  };

  Client(std::unique_ptr<Connection> connection, std::unique_ptr<csplogin::SecureChannel> secure,
         continuous::WallClock& wall);

  base::Status validateOutgoingRequest(const Message& request);
  // Request after the request's own check.
  base::Result<Message> exchange(const base::Context& ctx, const Message& request);
  WriteResult writePlaintext(const base::Context& ctx, base::ByteSpan plaintext);
  // writePlaintext under write_mu_.
  WriteResult writeLocked(const base::Context& ctx, base::ByteSpan plaintext);
  void readLoop();
  // One received plaintext; an error ends the client.
  base::Status handlePlaintext(base::ByteSpan plaintext);
  // Hands the message on to its caller, who owns it from then on.
  base::Status handleResponse(Message& message);
  void fail(std::optional<base::Error> err);

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<csplogin::SecureChannel> secure_;
  continuous::WallClock& wall_;
  std::mutex write_mu_;
  // Under write_mu_: what a stream of bulk chunks reuses rather than allocating for each, the
  // encoder, the plaintext (wiped after every message) and the frame being written.
  cspbulk::MessageEncoder bulk_encoder_;
  base::SecureBytes bulk_plaintext_;
  base::Bytes frame_;

  // The read loop's alone: its storage serves every bulk message read.
  cspbulk::Message bulk_in_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pendingResponse>> pending_;
  std::set<std::string> retained_;
  std::deque<std::string> retained_fifo_;
  cspbulk::BulkReceiver* bulk_receiver_ = nullptr;
  bool started_ = false;
  bool failed_ = false;
  std::optional<base::Error> err_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Subscription start_watch_;
  // Declared last: destroyed first, it joins the read loop.
  base::JobRunner runner_;
};

}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_CLIENT_H_
