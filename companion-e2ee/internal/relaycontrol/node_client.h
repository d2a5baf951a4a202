#ifndef COMPANION_E2EE_INTERNAL_RELAYCONTROL_NODE_CLIENT_H_
#define COMPANION_E2EE_INTERNAL_RELAYCONTROL_NODE_CLIENT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/internal/relaycontrol/peer.h"
#include "streaming-worker/continuous/clock.h"

namespace relaycontrol {

inline const base::Error& ErrNodeConfigurationRejected =
    base::Sentinel("Relay control node configuration rejected");

// The node's TLS client certificate and its key, as PEM files.
struct NodeCertificate {
  std::string CertificateFile;
  std::string KeyFile;
};

struct NodeClientConfig {
  cspcarrier::Address Address;
  // The name the Registry's certificate must carry.
  std::string RegistryName;
  // A PEM file of the only roots the Registry's certificate may chain to.
  std::string RegistryRoots;
  NodeCertificate Certificate;
  PeerConfig Peer;
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(10);
  // What ConnectTimeout is measured on; null: the system's continuous clock.
  std::shared_ptr<continuous::Clock> Clock;
};

struct NodeClientState {
  bool Connected = false;
  uint64_t Attempts = 0;
};

// A relay node's control connection to the Registry. Its peer runs handlers for whatever is at
// the other end, so it connects only with mutual TLS: the Registry's certificate checked against
// RegistryRoots alone and RegistryName, and the node's own certificate presented. `mu_` guards
// only the current peer and the state.
class NodeClient {
 public:
  // ErrNodeConfigurationRejected without a Registry name, roots and a certificate with its key.
  static base::Result<std::unique_ptr<NodeClient>> New(NodeClientConfig config);
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  ~NodeClient();

  // One connection attempt; on success its peer replaces the current one, which ends.
  // ErrRegistryConnectionUnavailable on any failure.
  cspcarrier::Task<base::Status> Connect(const base::Context& ctx);
  // Call on whichever peer is current when it starts.
  cspcarrier::Task<base::Result<Reply>> Call(const base::Context& ctx, std::string_view method,
                                             cspwire::ByteString body);
  NodeClientState State() const;
  // Ends the current peer.
  void Close();

 private:
  explicit NodeClient(NodeClientConfig config) : config_(std::move(config)) {}
  const NodeClientConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<Peer> peer_;
  NodeClientState state_;
};

}  // namespace relaycontrol

#endif  // COMPANION_E2EE_INTERNAL_RELAYCONTROL_NODE_CLIENT_H_
