#ifndef COMPANION_E2EE_E2EE_RELAY_EXCHANGER_H_
#define COMPANION_E2EE_E2EE_RELAY_EXCHANGER_H_

// The framed relay forwarder as the agent endpoint's frame exchanger. The forwarder runs on its
// connection's executor; the agent endpoint blocks its caller, so an exchange is handed to that
// executor and awaited from the calling thread, which must not be one that runs the executor.

#include <memory>
#include <mutex>

#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/e2ee/session.h"
#include "companion-e2ee/framedrelay/forwarder.h"

namespace e2ee {

// framedrelay's marker for a relay that could not be reached before any protocol ran; callers
// that retry another relay test for it by identity.
inline const base::Error& ErrRelayUnavailable = framedrelay::ErrUnavailableBeforeProtocol;

using RelayForwarder = framedrelay::Forwarder<Frame>;

class RelayExchanger final : public FrameExchanger {
 public:
  explicit RelayExchanger(std::shared_ptr<RelayForwarder> forwarder);
  ~RelayExchanger() override;
  RelayExchanger(const RelayExchanger&) = delete;
  RelayExchanger& operator=(const RelayExchanger&) = delete;

  base::Result<Frame> Exchange(const base::Context& ctx, const Sealer& seal) override;
  RelayForwarder& forwarder() { return *forwarder_; }

 private:
  const std::shared_ptr<RelayForwarder> forwarder_;
  const cspcarrier::Executor executor_;
  // Held from a request's sealing until it is written, so that requests leave in sequence.
  std::mutex send_mu_;
};

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_RELAY_EXCHANGER_H_
