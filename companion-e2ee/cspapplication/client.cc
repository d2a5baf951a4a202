/*
 * Turns blocking calls into sealed frames and incoming frames back into their results. A request
 * is checked, registered in pending_, then encoded, sealed and written, after which its caller
 * sleeps on its entry. The read loop, run by runner_, opens each frame and either completes the
 * matching entry or passes a bulk message to the receiver. Errors that leave the connection
 * unusable lead to fail, which takes effect once, hands its cause to the waiting callers and
 * closes the connection and the channel.
 */
#include "companion-e2ee/cspapplication/client.h"

#include <utility>

#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspwire/frame.h"

namespace cspapplication {
namespace {

constexpr cspwire::Kind kSecureFrame = 0x36;

}  // namespace

// Takes ownership of the connection and the channel, even when it refuses. A given clock is held
// by reference and must outlive the client.
base::Result<std::unique_ptr<Client>> Client::NewClient(
    std::unique_ptr<Connection> connection, std::unique_ptr<csplogin::SecureChannel> secure,
    continuous::WallClock* wall) {
  if (!connection || !secure) {
    return base::Fail("Link application client configuration rejected");
  }
  return std::unique_ptr<Client>(new Client(std::move(connection), std::move(secure),
                                            wall ? *wall : continuous::SystemWallClock()));
}

Client::Client(std::unique_ptr<Connection> connection,
               std::unique_ptr<csplogin::SecureChannel> secure, continuous::WallClock& wall)
    : connection_(std::move(connection)),
      secure_(std::move(secure)),
      wall_(wall),
      runner_(base::Context::Background()) {
  // Derived from the background context, not from the one given to Start, so it ends through fail,
  // the one place that calls cancel_.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

Client::~Client() {
  // The watch goes first, so that Start's context no longer calls into a client being destroyed.
  // Close then makes a blocked read return; without that, joining the read loop when runner_ is
  // destroyed could wait for ever.
  start_watch_.Reset();
  Close();
}

base::Status Client::SetBulkReceiver(cspbulk::BulkReceiver* receiver) {
  std::lock_guard lock(mu_);
  // Refused once started, so the read loop has its receiver from the first frame on.
  if (receiver == nullptr || started_) return base::Fail("Link application bulk receiver rejected");
  if (bulk_receiver_ != nullptr || failed_) {
    return base::Fail("Link application bulk receiver already set");
  }
  bulk_receiver_ = receiver;
  return base::Ok();
}

base::Status Client::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return base::Fail("Link application client start rejected");
    // Set before the loop is launched, so that of two concurrent calls one is refused. It stays
    // set if the launch fails: a client cannot be started again.
    started_ = true;
  }
  if (auto started = runner_.Start([this](const base::Context&) { readLoop(); }); !started) {
    fail(started.error());
    return base::Fail("Link application client start rejected");
  }
  // The context governs the client's whole life, not just this call: when it ends, the client
  // fails with its error. It is captured by value because the callback outlives the call.
  start_watch_ = ctx.OnDone([this, ctx] { fail(ctx.Err()); });
  return base::Ok();
}

base::Status Client::validateOutgoingRequest(const Message& request) {
  switch (request.Method) {
    case kDiscovery:
      return ParseDiscoveryRequest(request.Payload);
    case kCatalog: {
      auto id = ParseCatalogRequest(request.Payload);
      if (!id) return base::Fail(id.error());
      return base::Ok();
    }
    case kCall: {
      auto call = ParseCallRequest(request.Payload);
      if (!call) return base::Fail(call.error());
      // A call carries its identifier both in the message and in its payload. They must agree,
      // because the response's payload is later validated against the message's identifier.
      if (call->first.RequestID != request.RequestID) {
        return base::Fail("outgoing call correlation rejected");
      }
      return base::Ok();
    }
    case kMediaPermit: {
      auto permit = turnaccess::DecodePermitRequest(request.Payload, wall_.Now());
      if (!permit) return base::Fail(permit.error());
      return base::Ok();
    }
    case kMediaSignal: {
      auto signal = ParseMediaSignalRequest(request.Payload);
      if (!signal) return base::Fail(signal.error());
      return base::Ok();
    }
    default:
      return base::Fail("outgoing application method rejected");
  }
}

base::Result<Message> Client::Request(const base::Context& ctx, const Message& request) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::Fail(ErrRequestRefused);
  }
  // Every reason for refusal collapses into one error, and nothing has been registered or sent by
  // then.
  if (request.Kind != kRequest || !validateOutgoingRequest(request)) {
    return base::Fail(ErrRequestRefused);
  }
  return exchange(ctx, request);
}

base::Result<Message> Client::RequestCall(const base::Context& ctx,
                                          const CheckedCallRequest& call) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::Fail(ErrRequestRefused);
  }
  Message request{.Kind = kRequest,
                  .RequestID = call.request().RequestID,
                  .Method = kCall,
                  .Payload = base::Bytes(call.payload().begin(), call.payload().end())};
  base::Result<Message> response = exchange(ctx, request);
  // This copy of the payload is wiped whether the exchange succeeded or not, which is why the
  // result is held in a variable first.
  base::Wipe(request.Payload);
  return response;
}

base::Result<Message> Client::exchange(const base::Context& ctx, const Message& request) {
  if (auto err = ctx.Err()) return base::Fail(*err);

  auto entry = std::make_shared<pendingResponse>();
  entry->method = request.Method;
  if (request.Method == kMediaPermit) {
    // Decoded again at the present time, since the permit request may have expired after its first
    // check. The parsed form stays in the entry, where handleResponse needs it to verify the
    // reply.
    auto permit = turnaccess::DecodePermitRequest(request.Payload, wall_.Now());
    if (!permit) return base::Fail("Link application Media request expired before emission");
    entry->media = std::move(*permit);
  } else if (request.Method == kMediaSignal) {
    auto signal = ParseMediaSignalRequest(request.Payload);
    if (!signal) return base::Fail(ErrMediaSignaling);
    entry->signal = std::move(*signal);
  }
  {
    std::lock_guard lock(mu_);
    // With 16 requests waiting, the 17th is refused at once instead of queued.
    if (failed_ || pending_.size() >= kMaxPending) return base::Fail(ErrClientBusy);
    if (pending_.contains(request.RequestID)) {
      return base::Fail("active request identifier reused locally");
    }
    // Identifiers of recently answered requests stay reserved, so a new request cannot be mistaken
    // for an old one.
    if (retained_.contains(request.RequestID)) {
      return base::Fail("retained request identifier reused locally");
    }
    // Registered before anything is written: the reply may arrive on the read loop before the
    // write returns, and a reply without an entry ends the client.
    pending_.emplace(request.RequestID, entry);
  }

  auto encoded = Encode(request);
  WriteResult written{.status = base::Ok()};
  if (!encoded) {
    written.status = base::Fail(encoded.error());
  } else {
    written = writePlaintext(ctx, *encoded);
    base::Wipe(*encoded);
  }
  if (!written.status) {
    // After an attempted write, part of a frame may have left and the stream cannot be continued,
    // so the whole client fails. If nothing was written, withdrawing this one entry is enough.
    if (written.attempted) {
      fail(written.status.error());
    } else {
      std::lock_guard lock(mu_);
      auto it = pending_.find(request.RequestID);
      // The entry may be gone already if the client failed meanwhile; comparing pointers makes
      // sure that only this call's own entry is removed.
      if (it != pending_.end() && it->second == entry) pending_.erase(it);
    }
    return base::Fail(written.status.error());
  }

  // The subscription wakes this waiter when its caller gives up; declared before the lock so
  // that it is dropped after the lock is released.
  base::Subscription watch = ctx.OnDone([this, &entry = *entry] {
    { std::lock_guard lock(mu_); }
    // Taking and releasing mu_ first means the waiter is either before its check, and will see the
    // ended context, or already asleep. Without it the wake-up could fall between the two and be
    // lost.
    entry.done.notify_one();
  });
  std::unique_lock lock(mu_);
  entry->done.wait(lock, [&] { return entry->result.has_value() || ctx.Done() || failed_; });
  // Looked at before the context, so a reply that has arrived is returned even if the caller's
  // context has ended too.
  if (entry->result) {
    if (entry->result->err) return base::Fail(*entry->result->err);
    return std::move(entry->result->message);
  }
  if (!failed_) {
    // fail takes mu_ itself, so holding it here would deadlock.
    lock.unlock();
    const base::Error err = ctx.Err().value_or(base::ErrCanceled);
    fail(err);
    return base::Fail(err);
  }
  return base::Fail(err_.value_or(ErrClientClosed));
}

base::Status Client::SendBulk(const base::Context& ctx, const cspbulk::Message& message) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return base::Fail("Link application bulk sender unavailable");
  }
  WriteResult written{.status = base::Ok()};
  {
    std::lock_guard lock(write_mu_);
    bulk_plaintext_.clear();
    // A message that cannot be encoded is the caller's error alone: no byte was sent and the
    // client stays usable.
    if (auto encoded = bulk_encoder_.EncodeTo(message, bulk_plaintext_); !encoded) {
      return base::Fail(encoded.error());
    }
    written = writeLocked(ctx, bulk_plaintext_);
    base::Wipe(bulk_plaintext_);
  }
  // Called after write_mu_ is released, since fail takes mu_ and the two are not held together.
  if (!written.status && written.attempted) fail(written.status.error());
  return written.status;
}

Client::WriteResult Client::writePlaintext(const base::Context& ctx, base::ByteSpan plaintext) {
  std::lock_guard lock(write_mu_);
  return writeLocked(ctx, plaintext);
}

Client::WriteResult Client::writeLocked(const base::Context& ctx, base::ByteSpan plaintext) {
  if (auto err = ctx.Err()) return {base::Fail(*err), false};
  // The frame is sealed in place behind room for its header: one buffer serves every frame.
  frame_.resize(cspwire::kFrameHeaderSize);
  if (auto sealed = secure_->SealAppend(plaintext, frame_); !sealed) {
    return {base::Fail(sealed.error()), false};
  }
  // Counts as attempted whatever the outcome, because a failed write may still have sent some
  // bytes.
  return {cspwire::WriteFrameInPlace(connection_.get(), kSecureFrame, frame_), true};
}

void Client::readLoop() {
  // The loop's own buffers serve every frame: a stream of bulk chunks costs no allocation here.
  base::Bytes payload;
  base::SecureBytes plaintext;
  while (true) {
    if (auto read = cspwire::ReadExpectedFrameInto(connection_.get(), kSecureFrame, payload);
        !read) {
      return fail(read.error());
    }
    auto opened = secure_->OpenTo(payload, plaintext);
    // Wiped before the result is looked at, so the failure path leaves nothing behind; the
    // plaintext below is treated the same way.
    base::Wipe(payload);
    if (!opened) return fail(opened.error());
    base::Status handled = handlePlaintext(plaintext);
    base::Wipe(plaintext);
    if (!handled) return fail(handled.error());
  }
}

base::Status Client::handlePlaintext(base::ByteSpan plaintext) {
  // Tried as an application message first, then as a bulk message; a plaintext that is neither
  // ends the client.
  if (auto message = Decode(plaintext)) {
    base::Status handled = handleResponse(*message);
    // On success the message has been moved to its caller; this wipes the payload of one that was
    // refused.
    base::Wipe(message->Payload);
    return handled;
  }
  if (!cspbulk::DecodeTo(plaintext, bulk_in_)) {
    return base::Fail("Link application server message rejected");
  }
  cspbulk::BulkReceiver* receiver;
  {
    std::lock_guard lock(mu_);
    receiver = bulk_receiver_;
  }
  // Called without mu_, but on the read loop's thread: no further frame is read until it returns,
  // so a receiver must not wait here for the reply to a request of its own. A bulk message without
  // a receiver counts as a failed one.
  const bool received = receiver != nullptr && receiver->ReceiveBulk(ctx_, bulk_in_).has_value();
  base::Wipe(bulk_in_.SHA256);
  base::Wipe(bulk_in_.Data);
  if (!received) return base::Fail(ErrBulkReceiveFailed);
  return base::Ok();
}

base::Status Client::handleResponse(Message& message) {
  const bool error_response = !message.ErrorCode.empty();
  bool valid = message.Kind == kResponse;
  // An error response skips the payload checks, but must still match a waiting request and its
  // method below.
  if (valid && !error_response) {
    switch (message.Method) {
      case kDiscovery:
        valid = ValidateDiscoveryResponse(message.Payload).has_value();
        break;
      case kCatalog:
        valid = ValidateCatalogResponse(message.Payload).has_value();
        break;
      case kCall:
        valid = ValidateCallResponse(message.Payload, message.RequestID).has_value();
        break;
      case kMediaPermit:
        // Just the size can be judged here; the content is verified below against the request that
        // asked for it.
        valid = !message.Payload.empty() && message.Payload.size() <= kMaxPermitResponse;
        break;
      case kMediaSignal:
        valid = ParseMediaSignalResponse(message.Payload).has_value();
        break;
      default:
        valid = false;
    }
  }
  if (!valid) return base::Fail("Link application server role or response rejected");

  std::shared_ptr<pendingResponse> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(message.RequestID);
    // Also catches a second reply to the same request, as the first one removed the entry.
    if (it == pending_.end() || it->second->method != message.Method) {
      return base::Fail(ErrUnexpectedCorrelation);
    }
    entry = it->second;
    // entry->media is present here: exchange sets it for every request of this method, and the
    // methods were just found equal.
    if (message.Method == kMediaPermit && !error_response &&
        !turnaccess::VerifyPermitResponse(message.Payload, wall_.Now(), *entry->media)) {
      return base::Fail("Link application Media response scope rejected");
    }
    if (message.Method == kMediaSignal && !error_response &&
        !ValidateMediaSignalResponse(message.Payload, *entry->signal)) {
      return base::Fail(ErrMediaSignaling);
    }
    // Removed only after the checks, so that a caller whose reply was refused is still in pending_
    // when fail hands out the error.
    pending_.erase(it);
    // The identifier must be copied out before the message is moved into the result below.
    retained_.insert(message.RequestID);
    retained_fifo_.push_back(message.RequestID);
    // The 257th answered identifier pushes out the oldest, which may then be used again.
    if (retained_fifo_.size() > kMaxRetained) {
      retained_.erase(retained_fifo_.front());
      retained_fifo_.pop_front();
    }
    entry->result = clientResult{.message = std::move(message)};
  }
  // The caller may already have seen its result and returned; the shared entry keeps the condition
  // alive for this call.
  entry->done.notify_one();
  return base::Ok();
}

void Client::Close() { fail(ErrClientClosedLocally); }

void Client::fail(std::optional<base::Error> err) {
  const base::Error cause = err.value_or(ErrClientClosed);
  std::map<std::string, std::shared_ptr<pendingResponse>> old;
  {
    std::lock_guard lock(mu_);
    // The first cause wins. Closing the connection below makes the read loop fail as well, and
    // that later error stops here.
    if (failed_) return;
    failed_ = true;
    err_ = cause;
    // Moved into a local map so that the callers can be notified after mu_ is released.
    old.swap(pending_);
    retained_.clear();
    retained_fifo_.clear();
    for (auto& [id, entry] : old) {
      if (!entry->result) entry->result = clientResult{.err = cause};
    }
  }
  cancel_();
  // Closed outside mu_ and after failed_ is set, so a thread woken by the closing finds the cause
  // already recorded.
  connection_->Close();
  secure_->Close();
  for (auto& [id, entry] : old) entry->done.notify_one();
}

}  // namespace cspapplication
