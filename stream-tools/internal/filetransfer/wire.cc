#include "stream-tools/internal/filetransfer/wire.h"

#include <chrono>
#include <utility>

#include "base/jsonrecord/tree.h"
#include "base/primitives/hash.h"
#include "base/primitives/hash_behind.h"
#include "stream-tools/internal/fileservice/service.h"

namespace filetransfer {
namespace {

// A valid relative entry path, in the payload's own sense.
bool ValidEntryPath(std::string_view path) {
  if (path.empty() || path == "." || path == ".." || path.front() == '/') return false;
  if (path.starts_with("../") || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Error Remote(const std::string& text) { return base::Error("remote file service: " + text); }

}  // namespace

base::Result<ManifestPage> BuildManifestPage(const std::string& id,
                                             const std::vector<ManifestEntry>& manifest,
                                             int64_t offset, int64_t limit) {
  if (offset < 0 || limit < 1 || limit > static_cast<int64_t>(kManifestPageEntries)) {
    return base::Fail(ErrBadManifestRequest);
  }
  const int64_t total = static_cast<int64_t>(manifest.size());
  if (offset > total) return base::Fail(ErrUnknownOffer);
  for (int64_t end = std::min(total, offset + limit); end > offset; --end) {
    ManifestPage page{.offer_id = id,
                      .entries = {manifest.begin() + offset, manifest.begin() + end},
                      .total = total,
                      .next = end};
    if (ManifestPageJson(page).size() <= kManifestPageBytes) return page;
  }
  if (offset == total) return ManifestPage{.offer_id = id, .total = total, .next = offset};
  return base::Fail(ErrManifestEntryTooLarge);
}

Wire::Wire(const base::Context& parent, std::shared_ptr<WireTransport> transport,
           OfferHandler on_offer, Options options)
    : transport_(std::move(transport)),
      on_offer_(std::move(on_offer)),
      options_(std::move(options)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
  if (!options_.clock) options_.clock = continuous::SystemClock();
  if (!options_.new_id) options_.new_id = [] { return fileservice::NewID(); };
  (void)SendHello();
}

Wire::~Wire() { Close(); }

base::Result<std::string> Wire::NewId() { return options_.new_id(); }

base::Status Wire::Send(const WirePacket& packet) {
  const std::string text = EncodePacket(packet);
  std::lock_guard guard(send_mu_);
  return transport_->Send(text);
}

base::Status Wire::SendHello() {
  WirePacket hello{.kind = std::string(kind::kHello)};
  {
    std::lock_guard lock(mu_);
    hello.enabled = enabled_ && !closed_;
  }
  hello.offer_ack = options_.capabilities.offer_ack;
  hello.binary_chunks = options_.capabilities.binary_chunks;
  hello.binary_rpc_read = options_.capabilities.binary_rpc_read;
  hello.request_ids = options_.capabilities.request_ids;
  return Send(hello);
}

void Wire::Spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  (void)tasks_.Start([task = std::move(task)](const base::Context&) { task(); });
}

void Wire::SetEnabled(bool enabled) {
  DisabledHandler told;
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled) {
      told = disabled_handler_;
      stop = send_cancel_;
      if (fetching_) FinishLocked(base::Fail(ErrOfferStale));
      cv_.notify_all();
    }
  }
  if (stop) stop();
  (void)SendHello();
  if (told) told();
}

bool Wire::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Wire::Close() {
  DisabledHandler told;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      told = disabled_handler_;
      if (fetching_) FinishLocked(base::Fail(ErrWireClosed));
    }
    cv_.notify_all();
  }
  cancel_();
  if (told) told();
  // Closed from one of its tasks, the wire waits for the others; the destructor joins that one.
  (void)tasks_.Stop(base::JobRunner::kStopBound);
}

base::Status Wire::Offer(std::shared_ptr<const OfferSource> source) {
  if (!source) return base::Fail(ErrNilSource);
  std::shared_ptr<const OfferSource> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !enabled_) return base::Fail(ErrSharingDisabled);
    if (sending_) return base::Fail(ErrStillSending);
    previous = local_;
    local_ = source;
    offer_acked_id_.clear();
  }
  WirePacket packet{.kind = std::string(kind::kOffer),
                    .id = source->Offer().id,
                    .offer = source->Offer(),
                    .request_ids = true};
  if (base::Status sent = Send(packet); !sent) {
    std::lock_guard lock(mu_);
    if (local_ == source) {
      local_ = previous;
      offer_acked_id_.clear();
    }
    return sent;
  }
  Spawn([this, source, packet] { RetryOffer(source, packet); });
  return base::Ok();
}

void Wire::RetryOffer(std::shared_ptr<const OfferSource> source, WirePacket packet) {
  continuous::Ticker ticker(options_.clock, kOfferRetryPeriod);
  while (ticker.Wait(ctx_)) {
    bool resend;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !enabled_ || local_ != source || offer_acked_id_ == packet.id) break;
      resend = peer_offer_acks_;
    }
    if (resend) (void)Send(packet);
  }
}

void Wire::RevokeLocalOffer() {
  std::lock_guard lock(mu_);
  local_.reset();
  offer_acked_id_.clear();
}

std::optional<ClipboardOffer> Wire::LocalOffer() {
  std::lock_guard lock(mu_);
  if (closed_ || !enabled_ || !local_) return std::nullopt;
  return local_->Offer();
}

std::optional<ClipboardOffer> Wire::RemoteOffer() {
  std::lock_guard lock(mu_);
  if (closed_ || !enabled_ || !remote_ || !validClipboardOffer(*remote_)) return std::nullopt;
  return remote_;
}

base::Result<ManifestPage> Wire::LocalManifest(const std::string& id, int64_t offset,
                                               int64_t limit) {
  std::lock_guard lock(mu_);
  if (closed_ || !enabled_ || !local_ || !local_->Offer().HasID(id)) {
    return base::Fail(ErrOfferGone);
  }
  return local_->Manifest(id, offset, limit);
}

void Wire::FinishLocked(base::Result<StreamResult> result) {
  std::shared_ptr<FetchState> state = std::move(fetching_);
  fetching_.reset();
  if (state && !state->done) state->done = std::move(result);
  cv_.notify_all();
}

base::Result<StreamResult> Wire::FetchFiltered(const base::Context& ctx, const std::string& id,
                                               Output output, std::vector<std::string> skip_paths) {
  if (!output) return base::Fail(ErrNilOutput);
  if (skip_paths.size() > kMaxSkipPaths) return base::Fail(ErrTooManySkipPaths);
  size_t sum = 0;
  for (const std::string& path : skip_paths) {
    sum += path.size();
    if (path.size() > kMaxSkipPathBytes || sum > kMaxSkipPathsBytes || !ValidEntryPath(path)) {
      return base::Fail(ErrBadSkipPaths);
    }
  }
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  base::Subscription caller_ends = ctx.OnDone(wake);
  base::Subscription wire_ends = ctx_.OnDone(wake);
  auto state = std::make_shared<FetchState>();
  state->id = id;
  state->output = std::move(output);
  WirePacket request{.kind = std::string(kind::kRequest), .id = id, .skip_paths = skip_paths};
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !fetch_busy_ || ctx.Done() || ctx_.Done(); });
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    fetch_busy_ = true;
  }
  // The token goes back however the fetch ends.
  struct Gate {
    Wire* wire;
    ~Gate() {
      std::lock_guard lock(wire->mu_);
      wire->fetch_busy_ = false;
      wire->cv_.notify_all();
    }
  } gate{this};
  bool request_ids;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !enabled_ || !remote_ || !remote_->HasID(id)) return base::Fail(ErrOfferStale);
    if (!skip_paths.empty() && !remote_->SupportsFilteredFetch(id)) {
      return base::Fail(ErrNoFilteredFetch);
    }
    request_ids = peer_request_ids_;
  }
  if (request_ids) {
    TW_ASSIGN_OR_RETURN(std::string request_id, NewId());
    state->id = request_id;
    request.id = request_id;
    request.offer_id = id;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || !enabled_) return base::Fail(ErrOfferStale);
    fetching_ = state;
  }
  if (base::Status sent = Send(request); !sent) {
    std::lock_guard lock(mu_);
    if (fetching_ == state) FinishLocked(base::Fail(sent.error()));
  }
  // Writes what arrives, in order, until the stream's end has come and all of it is written.
  bool cancelled = false;
  for (;;) {
    base::Bytes chunk;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return !state->chunks.empty() || state->done.has_value() || ctx.Done() || ctx_.Done();
      });
      if (state->done && (!*state->done || state->chunks.empty())) break;
      if (!state->done) {
        if (ctx_.Done()) {
          if (fetching_ == state) FinishLocked(base::Fail(*ctx_.Err()));
          return base::Fail(*ctx_.Err());
        }
        if (ctx.Done()) {
          cancelled = true;
          if (fetching_ == state) FinishLocked(base::Fail(*ctx.Err()));
          break;
        }
      } else if (ctx.Done()) {
        return base::Fail(*ctx.Err());  // the stream has ended; only its tail is left unwritten
      }
      chunk = std::move(state->chunks.front());
      state->chunks.pop_front();
      state->queued -= chunk.size();
      cv_.notify_all();
    }
    base::Status written = state->output(chunk);
    if (!written) {
      bool stop_stream = false;
      {
        std::lock_guard lock(mu_);
        if (fetching_ == state) {
          FinishLocked(base::Fail(written.error()));
          stop_stream = true;
        } else if (state->done && *state->done) {
          state->done = base::Fail(written.error());
        }
      }
      if (stop_stream) (void)Send(WirePacket{.kind = std::string(kind::kCancel), .id = state->id});
      break;
    }
  }
  if (cancelled) {
    (void)Send(WirePacket{.kind = std::string(kind::kCancel), .id = state->id});
    return base::Fail(*ctx.Err());
  }
  return std::move(*state->done);
}

void Wire::SetRPCHandler(RpcHandler handler) {
  std::lock_guard lock(mu_);
  rpc_handler_ = std::move(handler);
}
void Wire::SetEventHandler(EventHandler handler) {
  std::lock_guard lock(mu_);
  event_handler_ = std::move(handler);
}
void Wire::SetDisabledHandler(DisabledHandler handler) {
  std::lock_guard lock(mu_);
  disabled_handler_ = std::move(handler);
}

base::Status Wire::SendEvent(const std::string& event_json) {
  return Send(WirePacket{.kind = std::string(kind::kRpcEvent), .payload = {event_json}});
}

base::Result<WirePacket> Wire::Exchange(const base::Context& ctx, const std::string& method,
                                        const std::string& args_json, bool binary_read) {
  TW_ASSIGN_OR_RETURN(std::string id, NewId());
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard lock(mu_);
    if (closed_ || !enabled_) return base::Fail(ErrNotEnabled);
    if (binary_read && !peer_binary_rpc_read_) return base::Fail(ErrNoBinaryRead);
    rpc_pending_[id] = answer;
  }
  struct Pending {
    Wire* wire;
    std::string id;
    ~Pending() {
      std::lock_guard lock(wire->mu_);
      wire->rpc_pending_.erase(id);
    }
  } pending{this, id};
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  base::Subscription caller_ends = ctx.OnDone(wake);
  base::Subscription wire_ends = ctx_.OnDone(wake);
  TW_RETURN_IF_ERROR(Send(WirePacket{.kind = std::string(kind::kRpc),
                                     .id = id,
                                     .method = method,
                                     .payload = {args_json.empty() ? "null" : args_json}}));
  std::optional<WirePacket> reply;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer->packet.has_value() || ctx.Done() || ctx_.Done(); });
    if (!answer->packet) return base::Fail(ctx_.Done() ? *ctx_.Err() : *ctx.Err());
    reply = std::move(answer->packet);
  }
  return std::move(*reply);
}

base::Result<std::string> Wire::Call(const base::Context& ctx, const std::string& method,
                                     const std::string& args_json) {
  TW_ASSIGN_OR_RETURN(WirePacket reply, Exchange(ctx, method, args_json, false));
  if (reply.kind != kind::kRpcResult) return base::Fail(ErrUnexpectedBinaryReply);
  if (!reply.error.empty()) return base::Fail(Remote(reply.error));
  return std::move(reply.payload.text);
}

base::Result<base::Bytes> Wire::CallBinaryRead(const base::Context& ctx,
                                               const std::string& args_json) {
  TW_ASSIGN_OR_RETURN(WirePacket reply, Exchange(ctx, "readOnlyReadBinary", args_json, true));
  if (reply.kind == kind::kRpcResultBinary) return std::move(reply.data);
  if (reply.kind == kind::kRpcResult && !reply.error.empty()) {
    return base::Fail(Remote(reply.error));
  }
  return base::Fail(ErrBadBinaryReply);
}

bool Wire::BinaryRPCReadSupported() {
  std::lock_guard lock(mu_);
  return !closed_ && enabled_ && peer_binary_rpc_read_;
}

void Wire::Receive(std::string_view text) {
  base::Result<WirePacket> decoded = DecodePacket(text);
  if (!decoded) return;  // a packet this end cannot read is dropped
  WirePacket packet = std::move(*decoded);
  const std::string& k = packet.kind;
  if (k == kind::kHello) {
    std::lock_guard lock(mu_);
    peer_enabled_ = packet.enabled;
    peer_offer_acks_ = packet.offer_ack;
    peer_binary_chunks_ = packet.binary_chunks;
    peer_binary_rpc_read_ = packet.binary_rpc_read;
    peer_request_ids_ = packet.request_ids;
  } else if (k == kind::kOffer) {
    if (!packet.offer) return;
    OfferHandler handler;
    {
      std::lock_guard lock(mu_);
      if (packet.request_ids) peer_request_ids_ = true;
      remote_ = packet.offer;
      handler = on_offer_;
    }
    if (options_.capabilities.offer_ack) {
      (void)Send(WirePacket{.kind = std::string(kind::kOfferAck), .id = packet.offer->id});
    }
    if (handler) handler(*packet.offer);
  } else if (k == kind::kOfferAck) {
    std::lock_guard lock(mu_);
    if (local_ && local_->Offer().id == packet.id) offer_acked_id_ = packet.id;
  } else if (k == kind::kRequest) {
    Serve(std::move(packet));
  } else if (k == kind::kCancel) {
    base::CancelFunc stop;
    {
      std::lock_guard lock(mu_);
      if (sending_ && sending_id_ == packet.id) stop = send_cancel_;
    }
    if (stop) stop();
  } else if (k == kind::kChunk) {
    OnChunk(packet.id, packet.offset, packet.data);
  } else if (k == kind::kEnd) {
    std::lock_guard lock(mu_);
    if (!fetching_ || fetching_->id != packet.id) return;
    if (!packet.error.empty()) {
      FinishLocked(base::Fail(Remote(packet.error)));
    } else if (!packet.result) {
      FinishLocked(base::Fail(ErrBadPacket));
    } else {
      FinishLocked(*packet.result);
    }
  } else if (k == kind::kRpc) {
    Spawn([this, packet = std::move(packet)]() mutable { ServeRPC(std::move(packet)); });
  } else if (k == kind::kRpcResult || k == kind::kRpcResultBinary) {
    std::lock_guard lock(mu_);
    auto it = rpc_pending_.find(packet.id);
    if (it == rpc_pending_.end() || it->second->packet) return;  // its call has returned
    it->second->packet = std::move(packet);
    cv_.notify_all();
  } else if (k == kind::kRpcEvent) {
    EventHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = event_handler_;
    }
    if (handler) handler(packet.payload.text);
  }
}

void Wire::ReceiveBinary(base::ByteSpan message) {
  std::optional<BinaryChunk> chunk = DecodeBinaryChunk(message);
  if (chunk) OnChunk(chunk->id, chunk->offset, chunk->data);
}

void Wire::OnChunk(const std::string& id, uint64_t offset, base::ByteSpan data) {
  base::Bytes copy(data.begin(), data.end());
  std::unique_lock lock(mu_);
  if (!fetching_ || fetching_->id != id) return;  // of an earlier request
  std::shared_ptr<FetchState> state = fetching_;
  if (offset != state->offset) {
    FinishLocked(base::Fail(ErrBadPacket));
    return;
  }
  cv_.wait(lock, [&] { return fetching_ != state || state->queued < kMaxReceivedQueue; });
  if (fetching_ != state) return;  // ended while waiting
  state->offset += copy.size();
  state->queued += copy.size();
  state->chunks.push_back(std::move(copy));
  cv_.notify_all();
}

void Wire::Serve(WirePacket request) {
  const std::string item = request.offer_id.empty() ? request.id : request.offer_id;
  std::shared_ptr<const OfferSource> source;
  base::Context stream_ctx;
  bool binary;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !enabled_ || !local_ || !local_->Offer().HasID(item) || sending_) {
      source.reset();
    } else {
      source = local_;
      sending_ = true;
      sending_id_ = request.id;
      std::tie(stream_ctx, send_cancel_) = base::Context::WithCancel(ctx_);
    }
    binary = peer_binary_chunks_ && options_.capabilities.binary_chunks;
  }
  if (!source) {
    const bool busy = [&] {
      std::lock_guard lock(mu_);
      return sending_;
    }();
    (void)Send(WirePacket{.kind = std::string(kind::kEnd),
                          .id = request.id,
                          .error = (busy ? ErrStillSending : ErrOfferGone).Message()});
    return;
  }
  Spawn([this, source, stream_ctx, binary, item, request = std::move(request)] {
    // On a thread of its own: hashed in line, the digest had been most of this task's time, and
    // this task, which also reads the files, set the pace of a large item.
    primitives::Sha256Behind hasher;
    uint64_t offset = 0;
    auto send_piece = [&](base::ByteSpan piece) -> base::Status {
      if (stream_ctx.Done()) return base::Fail(*stream_ctx.Err());
      transport_->WaitBuffered(stream_ctx, kMaxQueuedBytes);
      if (stream_ctx.Done()) return base::Fail(*stream_ctx.Err());
      hasher.Update(piece);
      base::Status sent;
      if (binary) {
        const base::Bytes message = EncodeBinaryChunk(request.id, offset, piece);
        std::lock_guard guard(send_mu_);
        sent = transport_->SendBinary(message);
      } else {
        sent = Send(WirePacket{.kind = std::string(kind::kChunk),
                               .id = request.id,
                               .offset = offset,
                               .data = base::Bytes(piece.begin(), piece.end())});
      }
      if (!sent) return sent;
      offset += piece.size();
      return base::Ok();
    };
    // The payload arrives in the writer's pieces (a 512-byte header, a small file's data, its
    // padding); they travel gathered into chunks of full size, so that a tree of small files
    // costs a message per chunk and not several per file.
    base::Bytes gathered;
    gathered.reserve(kChunkBytes);
    PayloadSink sink = [&](base::ByteSpan data) -> base::Status {
      while (!data.empty()) {
        if (gathered.empty() && data.size() >= kChunkBytes) {
          TW_RETURN_IF_ERROR(send_piece(data.first(kChunkBytes)));
          data = data.subspan(kChunkBytes);
          continue;
        }
        const size_t take = std::min(data.size(), kChunkBytes - gathered.size());
        gathered.insert(gathered.end(), data.begin(), data.begin() + take);
        data = data.subspan(take);
        if (gathered.size() == kChunkBytes) {
          TW_RETURN_IF_ERROR(send_piece(gathered));
          gathered.clear();
        }
      }
      return base::Ok();
    };
    base::Result<int64_t> entries =
        source->WritePayload(stream_ctx, item, request.skip_paths, sink);
    if (entries && !gathered.empty()) {
      if (base::Status last = send_piece(gathered); !last) entries = base::Fail(last.error());
    }
    WirePacket end{.kind = std::string(kind::kEnd), .id = request.id};
    if (entries) {
      end.result = StreamResult{.bytes = offset, .sha256 = hasher.Final(), .entries = *entries};
    } else {
      end.error = entries.error().Message();
    }
    {
      std::lock_guard lock(mu_);
      sending_ = false;
      sending_id_.clear();
      send_cancel_ = nullptr;
    }
    (void)Send(end);
  });
}

void Wire::ServeRPC(WirePacket call) {
  RpcHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = rpc_handler_;
  }
  WirePacket reply{.kind = std::string(kind::kRpcResult), .id = call.id};
  if (!handler) {
    reply.error = ErrNotEnabled.Message();
    (void)Send(reply);
    return;
  }
  base::Result<std::string> result = handler(ctx_, call.method, call.payload.text);
  if (!result) {
    reply.error = result.error().Message();
  } else if (call.method == "readOnlyReadBinary" && options_.capabilities.binary_rpc_read) {
    // The JSON read answers its bytes as one base64 text; the binary answer carries them bare.
    base::Result<jsonrecord::Tree> tree = jsonrecord::ParseFirstValue(*result);
    std::optional<base::Bytes> bytes;
    if (tree && tree->is_string()) bytes = Base64Decode(tree->get<std::string>());
    if (bytes) {
      reply.kind = std::string(kind::kRpcResultBinary);
      reply.data = std::move(*bytes);
    } else {
      reply.error = ErrBadBinaryReply.Message();
    }
  } else {
    reply.payload.text = std::move(*result);
  }
  (void)Send(reply);
}

}  // namespace filetransfer
