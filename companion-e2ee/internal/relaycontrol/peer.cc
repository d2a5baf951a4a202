/*
 * Runs one control connection with a reading and a writing coroutine beside the callers' own. Call
 * registers a Pending under a new request ID, queues the request and sleeps on the Pending's wake
 * channel. WriteLoop frames what is queued; ReadLoop decodes what arrives, and Dispatch hands a
 * response to its Pending or answers a request through the same queue. `mu_` guards the pending
 * map and the end reason, while the atomic `done_` lets the loops and enqueue notice the end
 * without the lock.
 */
#include "companion-e2ee/internal/relaycontrol/peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace relaycontrol {

namespace asio = boost::asio;

namespace {

// Errors come back as values, so a closed channel shows up as `ec` and does not throw.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A waiting call wakes for its response, the peer's end and its context's end: room for all three.
constexpr size_t kWakes = 3;

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string Key(base::ByteSpan id) { return std::string(base::AsText(id)); }

}  // namespace

// Shared by the map, the waiting Call, its context callback and End's copy, so a late wake still
// finds it alive.
struct Peer::Pending {
  explicit Pending(cspcarrier::Executor executor, std::string m)
      : method(std::move(m)), wake(std::move(executor), kWakes) {}
  std::string method;
  // The one response, set under the peer's mutex.
  std::optional<Message> result;
  WakeChannel wake;
  // The channel is buffered, so a wake sent before Call starts to wait is kept. A wake carries no
  // meaning of its own: Call looks at the state again each time.
  void Wake() { (void)wake.try_send(boost::system::error_code()); }
};

// The context travels with the message so that WriteLoop can skip one whose caller gave up while
// it was queued.
struct Peer::Outbound {
  base::Context ctx;
  Message message;
};

struct Peer::Queue {
  // With no buffer at all, try_send would succeed only while WriteLoop was already waiting, so a
  // size of 0 becomes 1.
  Queue(cspcarrier::Executor executor, size_t size)
      : channel(std::move(executor), size == 0 ? 1 : size) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Outbound>)>
      channel;
};

// The parameters are moved from first, so the queue is built from the members; this relies on
// `out_` being declared after `connection_` and `config_`.
Peer::Peer(cspcarrier::ConnectionPtr connection, PeerConfig config, base::RandomSource& random)
    : connection_(std::move(connection)),
      config_(std::move(config)),
      random_(random),
      out_(std::make_unique<Queue>(connection_->executor(), config_.QueueSize)) {}

// Defined here because `out_` needs the complete Queue type to be destroyed.
Peer::~Peer() = default;

// Each loop holds its own shared_ptr, so dropping the returned pointer does not stop the peer; End
// does.
std::shared_ptr<Peer> Peer::Start(cspcarrier::ConnectionPtr connection, PeerConfig config,
                                  base::RandomSource& random) {
  std::shared_ptr<Peer> peer(new Peer(std::move(connection), std::move(config), random));
  cspcarrier::Executor executor = peer->connection_->executor();
  asio::co_spawn(
      executor, [peer]() -> cspcarrier::Task<void> { co_await peer->ReadLoop(); }, asio::detached);
  asio::co_spawn(
      executor, [peer]() -> cspcarrier::Task<void> { co_await peer->WriteLoop(); }, asio::detached);
  return peer;
}

void Peer::End(const base::Error& reason) {
  std::map<std::string, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    // The first reason wins. When ReadLoop ends the peer over a bad frame, a write that fails
    // afterwards does not replace that reason.
    if (endError_) return;
    endError_ = reason;
    done_ = true;
    // Copied, not taken: each Call erases its own entry on the way out. The reason is already set,
    // so a woken Call finds it.
    waiting = pending_;
  }
  for (auto& [id, pending] : waiting) pending->Wake();
  out_->channel.close();
  (void)connection_->Close();
}

bool Peer::Done() const { return done_; }

std::optional<base::Error> Peer::EndError() const {
  std::lock_guard lock(mu_);
  return endError_;
}

size_t Peer::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

base::Status Peer::enqueue(const base::Context& ctx, Message message) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (done_) return base::Fail(ErrChannelClosed);
  auto item = std::make_shared<Outbound>(Outbound{ctx, std::move(message)});
  if (out_->channel.try_send(boost::system::error_code(), std::move(item))) return base::Ok();
  // End may close the channel after the check above, so a failed send is looked at again to tell a
  // closed channel from a full one.
  if (done_) return base::Fail(ErrChannelClosed);
  return base::Fail(ErrCapacityUnavailable);
}

cspcarrier::Task<base::Result<Reply>> Peer::Call(const base::Context& ctx, std::string_view method,
                                                 cspwire::ByteString body) {
  if (!ValidMethod(method) || body.size() > kMaxBody) co_return base::Fail(ErrMessageRejected);
  if (ctx.Done()) co_return base::Fail(*ctx.Err());
  auto id = NewRequestID(random_);
  if (!id) co_return base::Fail(id.error());
  Message message{.Version = kVersion,
                  .Kind = std::string(kKindRequest),
                  .ID = cspwire::ByteString(*id),
                  .Method = std::string(method),
                  .Body = std::move(body)};
  // The bytes are discarded; this is for the error. WriteLoop skips a message that does not
  // encode, so without this check the caller would wait for a response to a request that was never
  // sent.
  if (auto encoded = Encode(message); !encoded) co_return base::Fail(encoded.error());

  const std::string key = Key(*id);
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor, message.Method);
  {
    // The end check and the insertion share one lock: either End sees this entry and wakes it, or
    // this call sees the end. Registering before queueing means that even an immediate response
    // finds its entry.
    std::lock_guard lock(mu_);
    if (endError_) co_return base::Fail(ErrChannelClosed);
    if (pending_.size() >= config_.MaxPending) co_return base::Fail(ErrCapacityUnavailable);
    pending_.emplace(key, pending);
  }
  // Erases the entry on every way out from here, after which a late response is dropped. The raw
  // pointer needs the peer to outlive the call; NodeClient::Call holds a shared_ptr for that.
  struct Unregister {
    Peer* peer;
    const std::string& key;
    ~Unregister() {
      std::lock_guard lock(peer->mu_);
      peer->pending_.erase(key);
    }
  } unregister{this, key};

  if (auto st = enqueue(ctx, std::move(message)); !st) co_return base::Fail(st.error());
  base::Subscription ended = ctx.OnDone([pending] { pending->Wake(); });
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Looked at before the end and the context, so a response that has arrived is returned even
      // if either ended in the meantime.
      if (pending->result) {
        co_return Reply{.Body = std::move(pending->result->Body),
                        .Code = std::move(pending->result->Code)};
      }
      if (endError_) co_return base::Fail(ErrChannelClosed);
    }
    if (ctx.Done()) co_return base::Fail(*ctx.Err());
    (void)co_await pending->wake.async_receive(kAwait);
  }
}

cspcarrier::Task<void> Peer::ReadLoop() {
  base::Bytes frame;
  while (!done_) {
    uint8_t header[4];
    if (auto st = co_await cspcarrier::ReadFull(*connection_, header); !st) {
      End(ErrChannelClosed);
      co_return;
    }
    // Big-endian: 00 00 01 02 gives 258. The casts keep the shifts unsigned.
    uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                      (uint32_t{header[2]} << 8) | header[3];
    // Checked before the buffer is sized, so a prefix alone cannot ask for up to 4 GiB.
    if (length == 0 || length > kMaxEncoded) {
      End(ErrMessageRejected);
      co_return;
    }
    frame.assign(length, 0);
    if (auto st = co_await cspcarrier::ReadFull(*connection_, frame); !st) {
      End(ErrChannelClosed);
      co_return;
    }
    auto message = Decode(frame);
    if (!message) {
      End(ErrMessageRejected);
      co_return;
    }
    Dispatch(std::move(*message));
  }
}

void Peer::Dispatch(Message message) {
  if (message.Kind == kKindResponse) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(Key(message.ID));
      // A response nobody waits for, or a second one, or one for another method, is dropped.
      if (it == pending_.end() || it->second->result || it->second->method != message.Method) {
        return;
      }
      pending = it->second;
      pending->result = std::move(message);
    }
    // Woken after the lock is released, since Call takes the same lock next; the local pointer
    // keeps the Pending alive.
    pending->Wake();
    return;
  }
  if (message.Kind == kKindEvent) {
    if (auto it = config_.Events.find(message.Method); it != config_.Events.end()) {
      it->second(message);
    }
    return;
  }
  Reply reply{.Body = cspwire::ByteString::Empty(), .Code = "unsupported"};
  // The handler runs inside ReadLoop, so until it returns no further frame is read, not even a
  // response another call is waiting for.
  if (auto it = config_.Requests.find(message.Method); it != config_.Requests.end()) {
    reply = it->second(message);
  }
  // A reply with a code loses its body here, because a response may not carry both.
  Message response{
      .Version = kVersion,
      .Kind = std::string(kKindResponse),
      .ID = message.ID,
      .Method = message.Method,
      .Body = reply.Code.empty() ? std::move(reply.Body) : cspwire::ByteString::Empty(),
      .Code = std::move(reply.Code)};
  // A reply that breaks the message rules, such as an unknown code, becomes a valid refusal, so
  // the caller is still answered.
  if (!response.validate()) {
    response.Body = cspwire::ByteString::Empty();
    response.Code = "invalid";
  }
  (void)enqueue(base::Context::Background(), std::move(response));
}

cspcarrier::Task<void> Peer::WriteLoop() {
  while (true) {
    auto [ec, item] = co_await out_->channel.async_receive(kAwait);
    // A closed channel still hands out what it had buffered; the `done_` check keeps those
    // messages from being written.
    if (ec || done_) co_return;
    if (item->ctx.Done()) continue;
    auto encoded = Encode(item->message);
    if (!encoded) continue;
    // Prefix and message share one buffer, so a single Write carries the whole frame.
    base::Bytes frame(4 + encoded->size());
    uint32_t n = static_cast<uint32_t>(encoded->size());
    frame[0] = static_cast<uint8_t>(n >> 24);
    frame[1] = static_cast<uint8_t>(n >> 16);
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
    std::copy(encoded->begin(), encoded->end(), frame.begin() + 4);
    // Held while the frame is written.
    base::Result<continuous::IoDeadline> bound;
    if (config_.WriteTimeout.count() > 0) {
      bound = cspcarrier::SetDeadlineAfter(
          *connection_, cspcarrier::Deadlines::kWrite,
          config_.Clock ? *config_.Clock : *continuous::SystemClock(), config_.WriteTimeout);
    }
    auto written = co_await connection_->Write(frame);
    // Part of the frame may already be out, so the other end could not tell where a next one
    // starts.
    if (written.err) {
      End(ErrChannelClosed);
      co_return;
    }
  }
}

}  // namespace relaycontrol
