/*
 * Turns the two cipher states of a finished handshake into an exporter secret and a re-keyed
 * transport, both handed over once.
 */
#include "companion-e2ee/cspjoin/split_pair.h"

#include "base/primitives/hkdf.h"

namespace cspjoin {

// Moving the pointer out leaves it null, which is how a second call is recognised.
base::Result<std::unique_ptr<Transport>> Exported::TakeTransport() {
  if (!transport_) return base::Fail(ErrTransportTaken);
  return std::move(transport_);
}

SplitPair::SplitPair(cspjoin::Role role, noise::CipherPair ciphers,
                     const noise::HandshakeHash& binding)
    : role_(role), ciphers_(std::move(ciphers)), channel_binding_(binding) {}

base::Result<Exported> SplitPair::ExportAndRekey() {
  std::lock_guard lock(mu_);
  if (consumed_ || !ciphers_ || !ciphers_->initiator_to_responder.HasKey() ||
      !ciphers_->responder_to_initiator.HasKey()) {
    return base::Fail(ErrSplitPairConsumed);
  }
  // Marked before any step that can fail, so a failed re-key uses the pair up too.
  consumed_ = true;
  noise::CipherPair ciphers = std::move(*ciphers_);
  ciphers_.reset();

  Exported exported;
  {
    // The keys are joined by direction, not by role, so both sides extract the same secret. This
    // must precede Rekey, which replaces them.
    base::SecureBytes keys;
    base::Append(keys, ciphers.initiator_to_responder.Key());
    base::Append(keys, ciphers.responder_to_initiator.Key());
    exported.JoinExporter = primitives::HkdfSha256Extract(channel_binding_, keys);
    base::Wipe(keys);
  }
  TW_RETURN_IF_ERROR(ciphers.initiator_to_responder.Rekey());
  TW_RETURN_IF_ERROR(ciphers.responder_to_initiator.Rekey());

  exported.Role = role_;
  std::copy(channel_binding_.span().begin(), channel_binding_.span().end(),
            exported.ChannelBinding.begin());
  exported.transport_ = std::unique_ptr<Transport>(new Transport(role_, std::move(ciphers)));
  base::Wipe(channel_binding_.span());
  return exported;
}

}  // namespace cspjoin
