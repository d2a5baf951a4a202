#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTION_ATTEMPT_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTION_ATTEMPT_H_

// One attempt to connect to a Companion product, from the verified preparation to exactly one
// terminal outcome: connected (an adopted application route recorded as connected) or failed
// (everything held closed, the attempt recorded as failed). The relay opening, the Join, the Login
// and the adoption run in tasks of their own and hand streams, the Login continuation and the
// application client to each other only through the guarded steps below: each takes the locks,
// checks that the attempt is undecided, that the stage is the one the step follows, that what it
// is handed is what the attempt holds and that the package still admits operations, and only then
// stores what it publishes and advances the stage. A step that finds anything else changes nothing.
//
// Lock order: the Registry trust store's lock (only inside its current-authority step), then the
// package's operation mutex, then the terminal state's mutex. Cancels, watcher stops, stream
// closes and waits run under no lock, except in the connected outcome, which runs under all three
// and makes only local checks and the connected record there: nothing it reaches calls the trust
// store, whose lock refuses re-entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/login_continuation.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"

namespace csplinkruntime {

class LocalPackage;
struct productConnectedSession;

inline const base::Error& ErrProductConnectionUnavailable =
    base::Sentinel("portable Link product connection unavailable");
inline const base::Error& ErrRelayChannelUnavailable =
    base::Sentinel("portable Link Relay channel unavailable");
inline const base::Error& ErrJoinChannelUnavailable =
    base::Sentinel("portable Link Join channel unavailable");
inline const base::Error& ErrPendingLoginUnavailable =
    base::Sentinel("portable Link pending Login unavailable");
inline const base::Error& ErrPendingLoginRace =
    base::Sentinel("portable Link pending Login cancellation race");
inline const base::Error& ErrJoinStreamClose =
    base::Sentinel("portable Link Join stream close failed");
inline const base::Error& ErrPendingLoginSuperseded =
    base::Sentinel("portable Link pending Login superseded");
inline const base::Error& ErrPrimaryLoginStream =
    base::Sentinel("portable Link primary Login stream rejected");
inline const base::Error& ErrStatus2Publication =
    base::Sentinel("portable Link status-2 publication rejected");
inline const base::Error& ErrPrimaryStreamClosure =
    base::Sentinel("portable Link primary stream closure rejected");
inline const base::Error& ErrNormalRetry = base::Sentinel("portable Link normal retry rejected");
inline const base::Error& ErrRetryRelay = base::Sentinel("portable Link retry Relay rejected");
inline const base::Error& ErrRetryLoginStream =
    base::Sentinel("portable Link retry Login stream rejected");
inline const base::Error& ErrProvisionalApplication =
    base::Sentinel("portable Link provisional Application rejected");
inline const base::Error& ErrConnectedApplication =
    base::Sentinel("portable Link connected Application rejected");
inline const base::Error& ErrConnectedAuthority =
    base::Sentinel("portable Link connected authority unavailable");
inline const base::Error& ErrConnectedPersistence =
    base::Sentinel("portable Link connected persistence unavailable");
inline const base::Error& ErrConnectedPublication =
    base::Sentinel("portable Link connected publication rejected");
inline const base::Error& ErrTerminalClock =
    base::Sentinel("portable Link terminal clock unavailable");
inline const base::Error& ErrJoinAuthority =
    base::Sentinel("portable Link Join authority unavailable");
inline const base::Error& ErrRelayAuthority =
    base::Sentinel("portable Link Relay authority unavailable");

// The stored stage values; 7 is never used.
using productConnectionStage = uint8_t;
inline constexpr productConnectionStage stagePrepared = 1;
inline constexpr productConnectionStage stageRelayOpening = 2;
inline constexpr productConnectionStage stageRelayOpened = 3;
inline constexpr productConnectionStage stageJoinCompleted = 4;
inline constexpr productConnectionStage stagePrimaryLoginReserved = 5;
inline constexpr productConnectionStage stagePrimaryLoginConnected = 6;
inline constexpr productConnectionStage stageStatus2Authenticated = 8;
inline constexpr productConnectionStage stagePrimaryStreamClosed = 9;
inline constexpr productConnectionStage stageNormalRetryTaken = 10;
inline constexpr productConnectionStage stageRetryRelayOpening = 11;
inline constexpr productConnectionStage stageRetryLoginConnected = 12;
inline constexpr productConnectionStage stageProvisionalApplication = 13;
inline constexpr productConnectionStage stageTerminalChosen = 14;

// The one-shot Login client that the Join leaves, as the attempt holds it: what matters here is
// that the failed outcome closes it, and that a step is handed the very one held (the same object).
class productLoginContinuation {
 public:
  virtual ~productLoginContinuation() = default;
  virtual void Close() = 0;
};
using productContinuation = std::shared_ptr<productLoginContinuation>;

// The agent vault's continuation in the attempt.
class vaultLoginContinuation final : public productLoginContinuation {
 public:
  explicit vaultLoginContinuation(cspagentvault::LoginContinuation continuation)
      : continuation_(std::move(continuation)) {}
  const cspagentvault::LoginContinuation& continuation() const { return continuation_; }
  void Close() override { continuation_.Close(); }

 private:
  cspagentvault::LoginContinuation continuation_;
};

// A relay or Login byte stream; "the held stream" is the same object, never equal contents.
using productStream = std::shared_ptr<cspcarrier::Connection>;
using productApplication = std::shared_ptr<cspapplication::Client>;
using productBulk = std::shared_ptr<cspbulk::Controller>;

// An additional Login through a Mobile: one byte stream per Open.
class ProductLoginTransport {
 public:
  virtual ~ProductLoginTransport() = default;
  virtual cspcarrier::Task<base::Result<productStream>> Open(const base::Context& ctx) = 0;
};

// A signal without payload, closed once.
struct productSignal {
  base::Context closed;
  base::CancelFunc close;
  static std::shared_ptr<productSignal> Make();
};

// Shared by every task of one attempt; every field is read and written under `mu`.
struct productConnectionTerminalState {
  std::mutex mu;
  bool chosen = false;
  productConnectionStage stage = stagePrepared;
  // Every stage the attempt was moved to, in order, for tests.
  std::vector<productConnectionStage> passed{stagePrepared};
  void advance(productConnectionStage to) {
    stage = to;
    passed.push_back(to);
  }
  bool relayStarted = false;
  bool relayTransferred = false;
  bool relayConnectionTaken = false;
  bool terminalRequested = false;
  std::shared_ptr<productSignal> relayOpeningDone;
  base::CancelFunc relayOpeningCancel;
  productStream relayConnection;
  base::CancelFunc relayCancel;
  std::function<bool()> relayParentStop;
  std::function<bool()> relayWatcherStop;
  productContinuation loginContinuation;
  productStream loginConnection;
  productApplication applicationClient;
  std::shared_ptr<productConnectedSession> connectedSession;
  std::shared_ptr<productSignal> done;
  std::optional<base::Error> err;
};

class activeProductConnection;
using productAttempt = std::shared_ptr<activeProductConnection>;
using productTerminal = std::shared_ptr<productConnectionTerminalState>;

struct productJoinChannel;

// The published relay stream, as the relay opening hands it to the Join; `context` is the relay
// context.
struct productRelayChannel {
  productAttempt active;
  productTerminal state;
  base::Context context;

  base::Result<productJoinChannel> transferToJoin() const;
  base::Status abort() const;
};

struct productJoinChannel {
  productAttempt active;
  productTerminal state;
  base::Context context;

  base::Result<productStream> connectionForJoin() const;
};

// What the Join leaves for the Login; its context is the attempt's operation context.
struct productPendingLogin {
  productAttempt pendingLoginSealedActive;
  productTerminal pendingLoginSealedState;
  base::Context pendingLoginSealedContext;
};

// What the preparation hands to a new attempt.
struct productAttemptParts {
  LocalPackage* owner = nullptr;
  connectionIntakeHandle handle;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
  std::shared_ptr<cspregistryv2::Client> registry;
  cspidentity::Binding agent;
  cspidentity::Binding companion;
  cspregistryv2::VerifiedIdentityBinding agentReceipt;
  cspregistryv2::VerifiedIdentityBinding companionReceipt;
  base::Context operationContext;
  std::function<void()> release;
  std::shared_ptr<ProductLoginTransport> mobileLogin;
  cspproductrelease::Verified productRelease;
};

// The fields are the parts the preparation hands over, and the terminal state.
class activeProductConnection : public productAttemptParts,
                                public std::enable_shared_from_this<activeProductConnection> {
 public:
  // A new attempt at stage 1 with a fresh terminal state, finished as failed by a watcher of
  // its operation context once that context ends.
  static base::Result<productAttempt> Create(productAttemptParts parts);
  // Finishes what is still undecided, so that no attempt stays half-open.
  ~activeProductConnection();
  activeProductConnection(const activeProductConnection&) = delete;
  activeProductConnection& operator=(const activeProductConnection&) = delete;

  // The relay opening.
  bool reserveRelayOpening(base::CancelFunc cancel);
  void abandonRelayOpening();
  bool publishRelayOpening(const productRelayChannel& channel, productStream stream,
                           base::CancelFunc relay_cancel, std::function<bool()> parent_stop,
                           std::function<bool()> watcher_stop);

  // The Join.
  base::Result<productPendingLogin> completeJoinForLogin(const base::Context& ctx,
                                                         productContinuation continuation);

  // The Login.
  base::Status publishPrimaryLoginConnection(const productContinuation& continuation,
                                             productStream stream);
  base::Status publishAuthenticatedStatus2(const productStream& stream);
  base::Status publishPrimaryStreamClosed(const productStream& stream);
  base::Status publishNormalRetryTaken();
  base::Status beginRetryRelayOpening();
  base::Status publishRetryLoginConnection(productStream stream);
  base::Status publishProvisionalApplication(const productContinuation& continuation,
                                             const productStream& stream,
                                             productApplication client);
  // The connected outcome; the receipts are the ones the Login refreshed.
  base::Result<std::shared_ptr<productConnectedSession>> publishConnectedApplication(
      const productApplication& client, productBulk bulk,
      const cspregistryv2::VerifiedIdentityBinding& agent_receipt,
      const cspregistryv2::VerifiedIdentityBinding& companion_receipt);

  // The terminal path.
  bool reserveTerminal();
  struct detachedTransport {
    productStream stream;
    base::CancelFunc relayCancel;
    std::function<bool()> parentStop;
    std::function<bool()> watcherStop;
    productContinuation continuation;
    productApplication application;
  };
  detachedTransport detachRelayTransport();
  void waitForRelayOpening();
  // The failed outcome, or the wait for the end of the attempt; any number of calls from any
  // task, each returning once the attempt is over, with the same error.
  base::Status finish();

  // Authority checks for the Join and the relay opening.
  base::Status requireCurrentJoinAuthority(const base::Context& ctx);
  base::Status withCurrentJoinAuthority(
      const std::function<base::Status(continuous::WallTime)>& fn);
  base::Status requireCurrentRelayAuthority(const base::Context& ctx);

  productTerminal terminalState;

  // Records the outcome in the package's attempt store; tests wrap it to make writes fail.
  using outcomeRecorder =
      std::function<base::Status(bool connected, continuous::WallTime at, int64_t continuous)>;
  void setOutcomeRecorderForTesting(outcomeRecorder recorder) { record_ = std::move(recorder); }
  const outcomeRecorder& outcomeRecorderForTesting() const { return record_; }

 private:
  activeProductConnection() = default;
  // Both locks held: not chosen, and the package admits operations for `ctx`.
  bool undecidedOpenLocked(const base::Context& ctx) const;
  // The attempt's currency at the package's Registry time and continuous clock.
  base::Status currentAt(continuous::WallTime now);
  // Watches `operationContext` and runs `work` on a package thread once it ends.
  base::Subscription watchOperation(std::function<void(const productAttempt&)> work);

  friend struct productConnectedSession;
  friend struct productRelayChannel;
  friend struct productJoinChannel;
  friend base::Result<std::pair<productAttempt, productContinuation>> reserveProductPrimaryLogin(
      const productPendingLogin& pending);
  outcomeRecorder record_;
  base::Subscription finishWatch_;
  base::Subscription connectedWatch_;
};

// The Login's reservation of the primary Login: the attempt and the held continuation (which stays
// held).
base::Result<std::pair<productAttempt, productContinuation>> reserveProductPrimaryLogin(
    const productPendingLogin& pending);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTION_ATTEMPT_H_
