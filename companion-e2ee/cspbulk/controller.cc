/*
 * Tracks bulk transfers under one mutex, with a shared record for each outgoing one and a shared
 * end flag for each incoming one, while the receive store keeps the incoming bytes and files.
 * Messages from the peer enter through ReceiveBulk, which settles those for outgoing records
 * itself and hands the rest to receiveIncoming. An outgoing transfer succeeds only when the peer's
 * acknowledgement sets acked, not when its last byte is sent. Blocked calls sleep on one condition
 * variable, so a change that can end a wait has to notify it. Stream and Queue refuse files until
 * a sender is bound.
 */
#include "companion-e2ee/cspbulk/controller.h"

#include <utility>

namespace cspbulk {
namespace {

// The ID is left out because callers have already used it to find the record. An acknowledgement
// with the right ID but another size or digest is refused.
bool Matches(const Manifest& manifest, const Message& m) {
  return manifest.Direction == m.Direction && manifest.TotalSize == m.TotalSize &&
         base::ConstantTimeEqual(manifest.SHA256, m.SHA256);
}

base::Status Cancelled() { return base::Fail(base::ErrCanceled); }

}  // namespace

base::Result<std::unique_ptr<Controller>> NewController(std::unique_ptr<ReceiveStore> receive) {
  // Checked here because the constructor cannot report a failure and the methods use receive_
  // without a null check.
  if (!receive) return base::Fail("bulk receive store required");
  return std::unique_ptr<Controller>(new Controller(std::move(receive)));
}

Controller::Controller(std::unique_ptr<ReceiveStore> receive)
    : receive_(std::move(receive)), runner_(base::Context::Background()) {}

// Close cancels the record contexts before the members go, since runner_ then joins the queued
// streams, and one of those may be waiting for an acknowledgement.
Controller::~Controller() { (void)Close(); }

const std::string& Controller::ReceiveRoot() const { return receive_->root(); }

void Controller::finishOutboundLocked(outboundTransfer& record, base::Status result) {
  // The first result wins. When Cancel or Release has finished a record, the error that its stream
  // returns later changes nothing.
  if (record.done) return;
  record.err = std::move(result);
  record.done = true;
  cv_.notify_all();
}

void Controller::endIncomingLocked(const std::string& transfer_id) {
  auto it = incoming_.find(transfer_id);
  if (it == incoming_.end()) return;
  *it->second = true;
  // Waiters hold their own reference to the flag, so they still read true after the entry is gone.
  incoming_.erase(it);
  cv_.notify_all();
}

bool Controller::WaitLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                            const std::function<bool()>& ready) {
  // The subscription's callback takes mu_, so it is made and dropped with mu_ released.
  lock.unlock();
  base::Subscription watch = ctx.OnDone([this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's check of its condition and its
    // sleep, where it would be lost.
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return ready() || ctx.Done(); });
  // Read again before the lock is dropped, and ready wins over an ended context: an
  // acknowledgement that came in just as ctx ended still counts. Since mu_ is released around the
  // wait, callers must expect the maps to have changed on return.
  const bool ok = ready();
  lock.unlock();
  watch.Reset();
  lock.lock();
  return ok;
}

// The caller holds mu_, so the copied fields belong to one moment and can be used after the lock
// is gone.
Progress Controller::Snapshot(const outboundTransfer& r) {
  return Progress{.TransferID = r.manifest.TransferID,
                  .Direction = r.manifest.Direction,
                  .State = r.state,
                  .Bytes = r.bytes,
                  .TotalSize = r.manifest.TotalSize,
                  .SHA256 = r.manifest.SHA256,
                  .ErrorCode = r.errCode};
}

base::Status Controller::SetVerifiedReceiver(VerifiedReceiver receiver) {
  if (!receiver) return base::Fail("bulk verified receiver required");
  std::lock_guard lock(mu_);
  // Accepted once, and only while no incoming transfer is registered, so the handling of finished
  // files does not change under a transfer that is already expected. The same error covers a
  // closed controller.
  if (closed_ || verified_ || !incoming_.empty()) {
    return base::Fail("bulk verified receiver already set");
  }
  verified_ = std::move(receiver);
  return base::Ok();
}

base::Status Controller::BindSender(SendFunc send) {
  if (!send) return base::Fail("bulk sender required");
  std::lock_guard lock(mu_);
  if (closed_ || send_) return base::Fail("bulk sender already bound");
  send_ = std::move(send);
  return base::Ok();
}

base::Status Controller::ExpectIncoming(const Manifest& manifest) {
  auto signal = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    if (closed_ || incoming_.contains(manifest.TransferID)) {
      return base::Fail("bulk controller closed or transfer already exists");
    }
    incoming_[manifest.TransferID] = signal;
  }
  // An ended transfer is gone from incoming_, but the store still refuses its ID until Release has
  // removed it there.
  base::Status expected = receive_->Expect(manifest);
  if (!expected) {
    std::lock_guard lock(mu_);
    auto it = incoming_.find(manifest.TransferID);
    // The lock was free during Expect, so the entry may have been ended and registered again by
    // another call. Comparing the flag pointers removes only the entry made here.
    if (it != incoming_.end() && it->second == signal) incoming_.erase(it);
  }
  return expected;
}

base::Status Controller::SendReady(const base::Context& ctx, const Manifest& manifest) {
  // Call ExpectIncoming first: the peer may answer with its open at once, and the store refuses an
  // open for an ID it does not know.
  if (!manifest.Validate(kMaxSize)) return base::Fail("bulk readiness unavailable");
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return base::Fail("bulk readiness sender unavailable");
  return send(ctx, Message{.Kind = kReady,
                           .TransferID = manifest.TransferID,
                           .Direction = manifest.Direction,
                           .TotalSize = manifest.TotalSize,
                           .SHA256 = manifest.SHA256});
}

// Runs on the caller's thread until the peer acknowledges, the stream fails or the context ends.
// The record stays in outbound_ afterwards, so Status can still read it and the ID stays taken
// until Release.
base::Status Controller::Stream(const base::Context& ctx, std::unique_ptr<PreparedFile> file,
                                ProgressFunc progress) {
  if (!file) return base::Fail("bulk stream unavailable");
  auto record = std::make_shared<outboundTransfer>();
  record->manifest = file->manifest();
  record->state = kActive;
  // A derived context lets Cancel, Release and Close stop this one stream without ending the
  // caller's own context.
  std::tie(record->context, record->cancel) = base::Context::WithCancel(ctx);
  struct Cancel {
    base::CancelFunc cancel;
    ~Cancel() { cancel(); }
  } cancel_on_return{record->cancel};
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !send_ || outbound_.contains(record->manifest.TransferID)) {
      (void)file->Close();
      return base::Fail("bulk outbound transfer rejected");
    }
    outbound_[record->manifest.TransferID] = record;
    send = send_;
  }
  const std::string id = record->manifest.TransferID;
  auto report = [this, record, &progress](const Progress& p) {
    {
      std::lock_guard lock(mu_);
      auto it = outbound_.find(p.TransferID);
      // A late report must not change a record that was cancelled, or touch one that was released
      // and replaced under the same ID.
      if (it != outbound_.end() && it->second == record && record->state == kActive) {
        record->bytes = p.Bytes;
      }
    }
    // Called with mu_ released, so the callback may itself use methods that lock it, such as
    // Status.
    if (progress) progress(p);
  };
  base::Status streamed = file->Stream(record->context, send, report);
  std::unique_lock lock(mu_);
  if (!streamed) {
    auto it = outbound_.find(id);
    // Only an active record becomes failed. If Cancel caused the stream to end, its state and code
    // stay as Cancel set them.
    if (it != outbound_.end() && it->second == record && record->state == kActive) {
      record->state = kFailed;
      record->errCode = "io_failed";
    }
    finishOutboundLocked(*record, streamed);
    return record->err;
  }
  // A good result from the stream only means that the finish message was sent. If the
  // acknowledgement arrived during that send, acked is already true and this returns without
  // sleeping.
  if (WaitLocked(lock, record->context, [&] { return record->acked; })) {
    finishOutboundLocked(*record, base::Ok());
  } else {
    finishOutboundLocked(*record, base::Fail(record->context.Err().value_or(base::ErrCanceled)));
  }
  return record->err;
}

base::Status Controller::Queue(std::unique_ptr<PreparedFile> file, ProgressFunc progress) {
  if (!file) return base::Fail("bulk queued source unavailable");
  auto record = std::make_shared<outboundTransfer>();
  record->manifest = file->manifest();
  record->state = kPrepared;
  record->report = std::move(progress);
  std::lock_guard lock(mu_);
  if (closed_ || !send_ || outbound_.contains(record->manifest.TransferID)) {
    (void)file->Close();
    return base::Fail("bulk queued source rejected");
  }
  // A source still held here marks a file that has not started: ReceiveBulk requires it for a
  // ready message, and Cancel closes it directly.
  record->source = std::move(file);
  outbound_[record->manifest.TransferID] = record;
  return base::Ok();
}

void Controller::runQueued(Outbound record, SendFunc send) {
  std::unique_ptr<PreparedFile> source;
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    // Taking the file out hands it to this job. If Cancel got in before the job ran, source is
    // null, and the error made below is dropped because the record is already done.
    source = std::move(record->source);
    ctx = record->context;
  }
  base::Status result = source ? source->Stream(ctx, send, record->report)
                               : base::Fail("prepared bulk source unavailable");
  std::unique_lock lock(mu_);
  if (result) {
    if (!WaitLocked(lock, ctx, [&] { return record->acked; })) {
      result = base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
  }
  auto it = outbound_.find(record->manifest.TransferID);
  // Release or Close may have removed the record during the stream. Both have finished it by then,
  // so nothing is left to do.
  if (it != outbound_.end() && it->second == record) {
    if (!result && record->state == kActive) {
      record->state = kFailed;
      record->errCode = "io_failed";
    }
    finishOutboundLocked(*record, std::move(result));
  }
}

base::Status Controller::ReceiveBulk(const base::Context& ctx, const Message& m) {
  if (ctx.Done()) return base::Fail("bulk controller unavailable");
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail("bulk controller closed");
  auto it = outbound_.find(m.TransferID);
  // This copy keeps the record alive after mu_ is released, even if Release erases the map entry.
  const Outbound record = it == outbound_.end() ? nullptr : it->second;
  if (m.Kind == kAck) {
    // The state check lets an acknowledgement count once: the first sets kVerified, so a repeat is
    // rejected.
    if (!record || record->state != kActive || !Matches(record->manifest, m)) {
      return base::Fail("bulk acknowledgement rejected");
    }
    record->state = kVerified;
    record->bytes = record->manifest.TotalSize;
    record->acked = true;
    cv_.notify_all();
    return base::Ok();
  }
  if (m.Kind == kReady) {
    // A pushed file has no source in its record, so a ready message cannot start it a second time.
    if (!record || !record->source || record->state != kPrepared || !Matches(record->manifest, m)) {
      return base::Fail("bulk readiness rejected");
    }
    // Its own context: the stream outlives the read loop's delivery of the ready message.
    std::tie(record->context, record->cancel) =
        base::Context::WithCancel(base::Context::Background());
    // Set before the lock is dropped, so that a second ready message finds kActive and is rejected
    // instead of starting another job.
    record->state = kActive;
    SendFunc send = send_;
    lock.unlock();
    // The job takes mu_ itself, so it is started with the lock released. A failed start reaches
    // the caller through the record and Wait, while the peer's message still counts as handled.
    if (auto started =
            runner_.Start([this, record, send](const base::Context&) { runQueued(record, send); });
        !started) {
      lock.lock();
      record->state = kFailed;
      record->errCode = "io_failed";
      finishOutboundLocked(*record, base::Fail(started.error()));
    }
    return base::Ok();
  }
  if (m.Kind == kCancel && record) {
    if (record->manifest.Direction != m.Direction) {
      return base::Fail("bulk cancellation direction rejected");
    }
    record->state = kCancelled;
    record->errCode = m.CancelCode;
    // A queued file that has not started has no cancel function yet. For a running one the finish
    // below wakes Wait at once, without waiting for the stream to notice.
    if (record->cancel) record->cancel();
    finishOutboundLocked(*record, Cancelled());
    return base::Ok();
  }
  lock.unlock();
  return receiveIncoming(ctx, m);
}

base::Status Controller::receiveIncoming(const base::Context& ctx, const Message& m) {
  // An error ends the transfer for its waiters, an empty optional means that no reply is due, and
  // a message is the acknowledgement of a verified file.
  auto received = receive_->Receive(ctx, m);
  std::unique_lock lock(mu_);
  if (!received) {
    endIncomingLocked(m.TransferID);
    return base::Fail(received.error());
  }
  if (!received->has_value()) {
    if (m.Kind == kCancel) endIncomingLocked(m.TransferID);
    return base::Ok();
  }
  const Message ack = **received;
  const VerifiedReceiver verified = verified_;
  const SendFunc send = send_;
  lock.unlock();
  if (verified) {
    // Only a finish yields an acknowledgement, and the store has already matched its size and
    // digest to the expected manifest, so these fields can be taken from the message.
    const Manifest manifest{.TransferID = m.TransferID,
                            .Direction = m.Direction,
                            .TotalSize = m.TotalSize,
                            .SHA256 = m.SHA256};
    auto path = receive_->VerifiedPath(m.TransferID);
    // The receiver runs before the acknowledgement, so the peer is not told of success for a file
    // this end could not take. On failure the file is removed and a cancel goes out instead.
    if (!path || !verified(manifest, *path)) {
      (void)receive_->Release(m.TransferID);
      if (send) {
        (void)send(ctx, Message{.Kind = kCancel,
                                .TransferID = m.TransferID,
                                .Direction = m.Direction,
                                .CancelCode = "io_failed"});
      }
      lock.lock();
      endIncomingLocked(m.TransferID);
      return base::Ok();
    }
  }
  if (!send) return base::Fail("bulk acknowledgement sender unavailable");
  TW_RETURN_IF_ERROR(send(ctx, ack));
  // Without a receiver the record and its file stay, so that the caller can fetch the path and
  // release them itself.
  if (verified) (void)receive_->Release(m.TransferID);
  lock.lock();
  endIncomingLocked(m.TransferID);
  return base::Ok();
}

base::Result<Progress> Controller::Wait(const base::Context& ctx, const std::string& transfer_id) {
  std::unique_lock lock(mu_);
  while (true) {
    // Looked up afresh on each pass because the wait drops mu_. A record released meanwhile is no
    // longer found, and the answer then comes from the store.
    auto it = outbound_.find(transfer_id);
    if (it == outbound_.end()) break;
    const Outbound record = it->second;
    if (record->done) {
      // A failed or cancelled upload returns its error here. Its state and error code can still be
      // read through Status until Release.
      if (!record->err) return base::Fail(record->err.error());
      return Snapshot(*record);
    }
    if (!WaitLocked(lock, ctx, [&] { return record->done; })) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
  }
  if (auto it = incoming_.find(transfer_id); it != incoming_.end()) {
    const Incoming signal = it->second;
    if (!WaitLocked(lock, ctx, [&] { return *signal; })) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
  }
  // A failed download that the store still holds comes back as Progress with its state and error
  // code, not as an error, so callers must look at State.
  return receive_->Status(transfer_id);
}

base::Result<Progress> Controller::Status(const std::string& transfer_id) {
  std::lock_guard lock(mu_);
  if (auto it = outbound_.find(transfer_id); it != outbound_.end()) return Snapshot(*it->second);
  return receive_->Status(transfer_id);
}

base::Result<std::string> Controller::VerifiedPath(const std::string& transfer_id) {
  return receive_->VerifiedPath(transfer_id);
}

base::Status Controller::Cancel(const base::Context& ctx, const std::string& transfer_id,
                                const std::string& code) {
  if (!validCancelCode(code)) return base::Fail("bulk cancellation rejected");
  Direction direction = 0;
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("bulk controller closed");
    if (auto it = outbound_.find(transfer_id); it != outbound_.end()) {
      outboundTransfer& record = *it->second;
      record.state = kCancelled;
      record.errCode = code;
      direction = record.manifest.Direction;
      // A running stream finds its context ended and finishes the record itself, in Stream or
      // runQueued. Both leave the kCancelled set above alone.
      if (record.cancel) record.cancel();
      if (record.source) {
        // A queued file that never started has no stream to end it: it ends here.
        (void)record.source->Close();
        record.source.reset();
        finishOutboundLocked(record, Cancelled());
      }
    } else if (auto status = receive_->Status(transfer_id)) {
      direction = status->Direction;
      TW_RETURN_IF_ERROR(receive_->Cancel(transfer_id, code));
      endIncomingLocked(transfer_id);
    } else {
      return base::Fail("bulk transfer unavailable");
    }
    send = send_;
  }
  // The local cancellation is already in force here, so an error from this point on only means
  // that the peer was not told.
  if (!send) return base::Fail("bulk cancellation sender unavailable");
  return send(
      ctx,
      Message{
          .Kind = kCancel, .TransferID = transfer_id, .Direction = direction, .CancelCode = code});
}

base::Status Controller::Release(const std::string& transfer_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = outbound_.find(transfer_id); it != outbound_.end()) {
      outboundTransfer& record = *it->second;
      // Release sends no message itself, but a running stream that finds its context ended tells
      // the peer. Waiters keep their own reference to the record, so erasing it does not strand
      // them.
      if (record.cancel) record.cancel();
      if (record.source) (void)record.source->Close();
      finishOutboundLocked(record, Cancelled());
      outbound_.erase(it);
      return base::Ok();
    }
    endIncomingLocked(transfer_id);
  }
  return receive_->Release(transfer_id);
}

base::Status Controller::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    for (auto& [id, record] : outbound_) {
      if (record->cancel) record->cancel();
      if (record->source) (void)record->source->Close();
      finishOutboundLocked(*record, Cancelled());
    }
    outbound_.clear();
    for (auto& [id, signal] : incoming_) *signal = true;
    incoming_.clear();
    cv_.notify_all();
  }
  // The store's lock can be held through a whole file sync, so it is waited for with mu_ released.
  receive_->Close();
  return base::Ok();
}

}  // namespace cspbulk
