#ifndef COMPANION_E2EE_CSPENDPOINTCLIENT_CLIENT_H_
#define COMPANION_E2EE_CSPENDPOINTCLIENT_CLIENT_H_

// The endpoint catalog client of a live handover: it fetches the Companion's catalog over Link
// application calls, keeps the vault-backed cursor up to date, and runs the two-step confirmation
// (confirm the catalog the Companion delivered, record the answer durably, then acknowledge it).
// Every answer is checked against its definition in the agent contract before it is read.
//
// The client holds no state and no lock: all progress is in the cursor, whose own mutex orders
// the steps, and the remote calls run outside any lock. A snapshot fetched while another writer
// moved the cursor is refused rather than laid over newer events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspendpointclient {

using continuous::WallTime;
using cspendpointcatalog::Digest;
using cspendpointcatalog::Epoch;

// Sends one Link application request and waits for its correlated response; its errors reach
// the caller unchanged.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual base::Result<cspapplication::Message> Request(const base::Context& ctx,
                                                        const cspapplication::Message& request) = 0;
};

// The Link application client as the requester; the client must outlive it.
class ApplicationRequester final : public Requester {
 public:
  explicit ApplicationRequester(cspapplication::Client& client) : client_(client) {}
  base::Result<cspapplication::Message> Request(const base::Context& ctx,
                                                const cspapplication::Message& request) override {
    return client_.Request(ctx, request);
  }

 private:
  cspapplication::Client& client_;
};

struct Confirmation {
  uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::string Challenge;
  cspendpointcatalog::Epoch Epoch{};
  uint64_t Sequence = 0;
  bool operator==(const Confirmation&) const = default;
};

struct ConfirmResult {
  uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  uint64_t ChannelGeneration = 0;
  bool MobileDetachReady = false;
  bool operator==(const ConfirmResult&) const = default;
};

struct PollResult {
  int AppliedEvents = 0;
  bool More = false;
  bool SnapshotRequired = false;
  std::optional<cspendpointclient::Confirmation> Confirmation;
};

// The acknowledgement's own request identifier, derived from the confirmation's, so that the two
// never meet in the application client's check for reused identifiers.
std::string endpointACKRequestID(std::string_view request_id);

class Client {
 public:
  // The requester and the cursor are shared and must outlive the client; without a clock the
  // system's wall clock dates deadlines and commits.
  static base::Result<std::unique_ptr<Client>> New(Requester* requester,
                                                   cspendpointcatalog::VaultClient* cursor,
                                                   continuous::WallClock* clock = nullptr);

  // Fetches and applies the Companion's whole catalog; the challenge that came with it.
  base::Result<Confirmation> Snapshot(const base::Context& ctx, const std::string& request_id);
  // Fetches and applies one page of at most `limit` (1 to 128) events.
  base::Result<PollResult> Poll(const base::Context& ctx, const std::string& request_id, int limit);
  // Confirms and acknowledges one challenge; a confirmation already recorded is only
  // acknowledged again.
  base::Result<ConfirmResult> Confirm(const base::Context& ctx, const std::string& request_id,
                                      WallTime deadline, const Confirmation& confirmation);

 private:
  Client(Requester* requester, cspendpointcatalog::VaultClient* cursor, continuous::WallClock& now)
      : requester_(requester), cursor_(cursor), now_(now) {}

  base::Result<std::string> call(const base::Context& ctx, const std::string& request_id,
                                 std::string_view operation, const std::string& arguments,
                                 std::optional<uint64_t> deadline_ms,
                                 const std::string& idempotency_key);
  base::Result<ConfirmResult> ackConfirmation(const base::Context& ctx,
                                              const cspendpointcatalog::Snapshot& local,
                                              const std::string& request_id,
                                              const Confirmation& confirmation,
                                              const ConfirmResult& result);

  Requester* requester_;
  cspendpointcatalog::VaultClient* cursor_;
  continuous::WallClock& now_;
};

}  // namespace cspendpointclient

#endif  // COMPANION_E2EE_CSPENDPOINTCLIENT_CLIENT_H_
