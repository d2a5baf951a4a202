#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspregistryv2/client/recommended_media_node.h"
#include "companion-e2ee/internal/mediahandoff/mediahandoff.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrSignaling = cspapplication::ErrMediaSignaling;

bool ended(const productApplication& client) { return !client || client->Done().Done(); }

// Runs `fn` when the scope is left.
template <typename F>
struct onExit {
  F fn;
  ~onExit() { fn(); }
};
template <typename F>
onExit(F) -> onExit<F>;

}  // namespace

base::Result<std::shared_ptr<PreparedProductMediaChannel>> ProductSession::PrepareMediaChannel() {
  auto channel = std::make_shared<PreparedProductMediaChannel>();
  channel->owner = weak_from_this();
  channel->ownerID = this;
  std::string expiry_text;
  continuous::WallTime now;
  {
    std::shared_lock lock(mu_);
    if (closed_ || !connected_ || !product_ || random_ == nullptr) return base::Fail(ErrSignaling);
    if (connected_->direct) {
      const productDiscoveryProjection& info = connected_->directInfo;
      // A direct route counts only as a Companion's; there is no falling back to the other.
      if (info.endpoint.type != "companion" || info.endpoint.id.empty()) {
        return base::Fail(ErrSignaling);
      }
      channel->application = connected_->direct;
      expiry_text = info.session.expires_at;
    } else {
      if (!connected_->endpoint.starts_with("companion:") || connected_->endpoint.size() < 11) {
        return base::Fail(ErrSignaling);
      }
      channel->application = connected_->application;
      expiry_text = connected_->expiresAt;
    }
    channel->product = product_.get();
    channel->connected = connected_;
    now = product_->registryNow();
    const std::optional<continuous::WallTime> expires = linkapi::ParseTime(expiry_text);
    if (!channel->application || !expires || now == continuous::WallTime() || *expires <= now ||
        ended(channel->application)) {
      return base::Fail(ErrSignaling);
    }
    channel->expires = *expires;
  }
  return channel;
}

continuous::WallTime ProductSession::mediaRegistryNow(const PreparedProductMediaChannel& channel) {
  std::shared_lock lock(mu_);
  if (closed_ || !product_ || product_.get() != channel.product) return continuous::WallTime();
  return product_->registryNow();
}

bool ProductSession::mediaChannelCurrent(const PreparedProductMediaChannel& channel) {
  if (channel.ownerID != this || channel.product == nullptr || !channel.connected ||
      !channel.application) {
    return false;
  }
  const continuous::WallTime now = mediaRegistryNow(channel);
  if (now == continuous::WallTime() || channel.expires <= now) return false;
  std::shared_lock lock(mu_);
  if (closed_ || product_.get() != channel.product || connected_ != channel.connected) {
    return false;
  }
  if (channel.application != connected_->application && channel.application != connected_->direct) {
    return false;
  }
  return !ended(channel.application);
}

std::shared_ptr<productConnectedSession> ProductSession::replaceConnectedForTesting(
    std::shared_ptr<productConnectedSession> connected) {
  std::unique_lock lock(mu_);
  std::swap(connected_, connected);
  return connected;
}

base::Result<packageOperation> ProductSession::beginMediaOperation(
    const PreparedProductMediaChannel& channel, const base::Context& ctx) {
  std::shared_lock lock(mu_);
  if (closed_ || !product_ || product_.get() != channel.product) return base::Fail(ErrSignaling);
  return product_->beginOperation(ctx);
}

base::Result<std::pair<base::Context, base::CancelFunc>> ProductSession::mediaChannelLifetime(
    const std::shared_ptr<PreparedProductMediaChannel>& channel, const base::Context& ctx) {
  if (!channel || ctx.Done() || !mediaChannelCurrent(*channel)) return base::Fail(ErrSignaling);
  const continuous::WallTime now = mediaRegistryNow(*channel);
  if (now == continuous::WallTime() || channel->expires <= now) return base::Fail(ErrSignaling);
  auto [life, cancel] = continuous::WithTimeout(*clock_, ctx, channel->expires - now);
  auto started = runner_.Start(life, [this, channel, cancel](const base::Context& watched) {
    base::Subscription client = channel->application->Done().OnDone(cancel);
    continuous::Ticker ticker(clock_, kMediaChannelTick);
    while (ticker.Wait(watched)) {
      if (!mediaChannelCurrent(*channel)) {
        cancel();
        return;
      }
    }
  });
  if (!started) {
    cancel();
    return base::Fail(ErrSignaling);
  }
  return std::pair<base::Context, base::CancelFunc>{life, cancel};
}

base::Result<cspapplication::MediaSignalResponse> ProductSession::SignalMedia(
    const base::Context& ctx, const std::shared_ptr<PreparedProductMediaChannel>& channel,
    const cspapplication::MediaSignalRequest& request) {
  if (!channel || ctx.Done() || !mediaChannelCurrent(*channel)) return base::Fail(ErrSignaling);
  std::string encoded = jsonrecord::Write(request);
  onExit wipe_encoded{[&encoded] { base::Wipe(encoded); }};
  // A request the Companion would refuse is never sent.
  if (!cspapplication::ParseMediaSignalRequest(base::AsBytes(encoded))) {
    return base::Fail(ErrSignaling);
  }
  if (!acquireMediaSlot()) return base::Fail(ErrSignaling);
  onExit slot{[this] { releaseMediaSlot(); }};
  auto life = mediaChannelLifetime(channel, ctx);
  if (!life) return base::Fail(ErrSignaling);
  onExit end_life{[cancel = life->second] { cancel(); }};
  auto operation = beginMediaOperation(*channel, life->first);
  if (!operation) return base::Fail(ErrSignaling);
  onExit release{[release = operation->release] { release(); }};

  auto reply = requestWithApplication(operation->context, channel->application,
                                      cspapplication::kMediaSignal, base::AsBytes(encoded));
  if (!reply) return base::Fail(ErrSignaling);
  onExit wipe_reply{[&reply] { base::Wipe(*reply); }};
  if (operation->context.Done() || !mediaChannelCurrent(*channel) ||
      !cspapplication::ValidateMediaSignalResponse(*reply, request)) {
    return base::Fail(ErrSignaling);
  }
  auto response = cspapplication::ParseMediaSignalResponse(*reply);
  if (!response) return base::Fail(ErrSignaling);
  return std::move(*response);
}

base::Result<std::pair<base::Context, base::CancelFunc>> PreparedProductMediaChannel::Lifetime(
    const base::Context& ctx) {
  std::shared_ptr<ProductSession> session = owner.lock();
  if (!session) return base::Fail(ErrSignaling);
  return session->mediaChannelLifetime(shared_from_this(), ctx);
}

base::Result<std::string> PreparedProductMediaChannel::RecommendMediaNode(
    const base::Context& ctx) {
  std::shared_ptr<ProductSession> session = owner.lock();
  if (!session || ctx.Done() || !session->mediaChannelCurrent(*this) || !connected->active ||
      connected->active->owner != product) {
    return base::Fail(ErrSignaling);
  }
  auto life = Lifetime(ctx);
  if (!life) return base::Fail(ErrSignaling);
  onExit end_life{[cancel = life->second] { cancel(); }};
  auto operation = session->beginMediaOperation(*this, life->first);
  if (!operation) return base::Fail(ErrSignaling);
  onExit release{[release = operation->release] { release(); }};
  auto client = session->mediaCredentialClient(*connected->active);
  if (!client) return base::Fail(ErrSignaling);
  auto node = cspcarrier::RunBlocking(
      cspregistryv2::RecommendedMediaNode(client->client(), operation->context));
  if (operation->context.Done() || !session->mediaChannelCurrent(*this)) {
    return base::Fail(ErrSignaling);
  }
  if (!node) {
    if (base::Is(node.error(), cspregistryv2::ErrNoMediaRecommendation)) {
      return base::Fail(cspmediaworker::ErrNoAuthenticatedMediaNode);
    }
    return base::Fail(ErrSignaling);
  }
  return node;
}

base::Result<cspapplication::MediaParticipantGrant>
PreparedProductMediaChannel::AcquireMediaParticipant(const base::Context& ctx,
                                                     std::string_view node, std::string_view mode,
                                                     base::ByteSpan roots_pem,
                                                     std::chrono::nanoseconds lifetime) {
  const base::Error& unavailable = mediahandoff::ErrOwnedMediaParticipantUnavailable;
  // A participant whose owner can never give it up is refused.
  std::shared_ptr<ProductSession> session = owner.lock();
  if (!session || !ctx.CanEnd() || ctx.Done() || !mediahandoff::ValidOptions(mode, roots_pem) ||
      !session->mediaChannelCurrent(*this)) {
    return base::Fail(unavailable);
  }
  auto prepared = session->PrepareMediaCredentials(node, lifetime);
  if (!prepared || prepared->application != application || prepared->active != connected->active) {
    return base::Fail(unavailable);
  }
  auto credentials = session->RequestMediaCredentials(ctx, *prepared);
  if (!credentials || !session->mediaChannelCurrent(*this) ||
      !session->mediaRequestCurrent(*prepared)) {
    return base::Fail(unavailable);
  }
  std::weak_ptr<ProductSession> weak = owner;
  auto self = shared_from_this();
  auto captured = mediahandoff::Capture(
      ctx, session->mediaClock(),
      [weak, self]() -> continuous::WallTime {
        auto s = weak.lock();
        return s ? s->mediaRegistryNow(*self) : continuous::WallTime();
      },
      *credentials, mode, roots_pem);
  if (!captured) return base::Fail(unavailable);
  if (ctx.Done() || !session->mediaChannelCurrent(*this) ||
      !session->mediaRequestCurrent(*prepared)) {
    if (captured->Participant) captured->Participant->WipeCredentials();
    return base::Fail(unavailable);
  }
  return cspapplication::MediaParticipantGrant{.Participant = std::move(captured->Participant),
                                               .Lifetime = captured->RenewAfter};
}

base::Result<PreparedProductMediaChannel::OpenedReceiver> PreparedProductMediaChannel::OpenReceiver(
    const base::Context& ctx, const worker::Spec& spec, cspmediaworker::Guard guard) {
  std::shared_ptr<ProductSession> session = owner.lock();
  if (!guard || !session) return base::Fail(ErrSignaling);
  auto life = Lifetime(ctx);
  if (!life) return base::Fail(ErrSignaling);
  auto [life_ctx, cancel] = std::move(*life);
  std::shared_ptr<PreparedProductMediaChannel> self = shared_from_this();
  const base::Context with_source = cspapplication::ContextWithMediaParticipantSource(
      life_ctx, [self](const base::Context& c, std::string_view node, std::string_view ice,
                       base::ByteSpan roots, std::chrono::nanoseconds lifetime) {
        return self->AcquireMediaParticipant(c, node, ice, roots, lifetime);
      });
  auto receiver = cspmediaworker::Receiver::NewReceiver(
      with_source,
      [self](const base::Context& c, const cspapplication::MediaSignalRequest& request) {
        std::shared_ptr<ProductSession> s = self->owner.lock();
        if (!s) return base::Result<cspapplication::MediaSignalResponse>(base::Fail(ErrSignaling));
        return s->SignalMedia(c, self, request);
      },
      [self, guard = std::move(guard)]() -> base::Status {
        std::shared_ptr<ProductSession> s = self->owner.lock();
        if (!s || !s->mediaChannelCurrent(*self)) return base::Fail(ErrSignaling);
        return guard();
      },
      [self](const base::Context& c) { return self->RecommendMediaNode(c); }, spec,
      session->mediaClock());
  if (!receiver) {
    cancel();
    return base::Fail(ErrSignaling);
  }
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<cspmediaworker::Receiver> opened = *receiver;
  return OpenedReceiver{.receiver = opened, .close = [once, opened, cancel] {
                          std::call_once(*once, [&] {
                            opened->Close();
                            cancel();
                          });
                        }};
}

}  // namespace csplinkruntime
