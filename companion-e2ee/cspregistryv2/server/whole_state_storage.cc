// The embedded engine's storage: the whole state in one versioned store. Each pass loads the
// state, runs the request on its own copy and writes the new state with a compare-and-swap; a
// pass that lost the swap to another writer starts again on the newer state.

#include <utility>

#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"

namespace cspregistryv2 {
namespace {

using detail::kMaxMS;

class WholeStateStorage final : public EngineStorage {
 public:
  explicit WholeStateStorage(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  base::Result<base::Bytes> execute(Engine& engine, const StorageRequest& r) override {
    for (int pass = 0; pass < kMaxExecutionPasses; ++pass) {
      TW_ASSIGN_OR_RETURN(Loaded loaded, load(engine));
      auto committed = run(engine, r, pass == 0, loaded);
      if (!committed) return base::Fail(committed.error());
      if (*committed) return std::move(**committed);
    }
    return base::Fail(ErrContentionLimit);
  }

 private:
  struct Loaded {
    uint64_t version = 0;
    State state;
  };

  base::Result<Loaded> load(Engine& engine) {
    auto stored = store_->LoadState();
    if (!stored) {
      if (base::Is(stored.error(), ErrDurableStateRejected)) {
        return base::Fail(ErrDurableStateRejected);
      }
      return base::Fail(ErrDurableStateUnavailable);
    }
    Loaded loaded{stored->first, std::move(stored->second)};
    if (!engine.validateEngineState(loaded.state)) return base::Fail(ErrDurableStateRejected);
    return loaded;
  }

  // One pass: the signed answer once committed, nothing when another writer won the swap.
  base::Result<std::optional<base::Bytes>> run(Engine& engine, const StorageRequest& r, bool first,
                                               Loaded& loaded) {
    const ServiceRequest& request = r.request;
    const RequestControls& c = r.controls;
    State& state = loaded.state;
    const uint64_t now = c.time_reader ? c.time_reader() : c.receipt_ms;
    if (now == 0 || now > kMaxMS || now < c.receipt_ms || now < state.WrittenAtMS) {
      return base::Fail(ErrDurableStateRejected);
    }
    state.CollectRetired(now);

    bool registered = false;
    if (r.identity) {
      auto stored = findBinding(state, r.identity->Realm.text(), r.identity->PublicID.value());
      registered = stored && stored->Equal(*r.identity);
    }
    auto charge = [&](bool replay) {
      if (registered) return !c.binding_admission || c.binding_admission(replay, *r.identity);
      return !c.source_admission || c.source_admission();
    };

    if (const IdempotencyRecord* stored =
            findIdempotency(state, request.Audience, request.RequestID)) {
      if (stored->Operation != request.Operation || stored->RequestSHA256.size() != 32 ||
          !base::ConstantTimeEqual(stored->RequestSHA256, r.digest)) {
        return base::Fail(ErrRequestIDUnavailable);
      }
      if (first && !charge(true)) return base::Fail(ErrRequestRateLimited);
      if (c.guard && !c.guard()) return base::Fail(ErrResponseDeadline);
      return std::optional<base::Bytes>(base::ToBytes(stored->SignedResponse));
    }

    if (!request.ValidateReceipt(c.receipt_ms) || now >= request.ExpiresAtMS) {
      return base::Fail(ErrRequestExpired);
    }
    if (!engine.signingActiveAt(now)) return base::Fail(ErrSigningKeyInactive);
    if (first && !charge(false)) return base::Fail(ErrRequestRateLimited);

    TW_ASSIGN_OR_RETURN(base::Bytes signed_response, answer(engine, r, now, state));
    if (auto recorded = record(r, now, signed_response, state); !recorded) {
      base::Wipe(signed_response);
      return base::Fail(recorded.error());
    }
    auto swapped = commit(engine, c.guard, loaded);
    if (!swapped || !*swapped) {
      base::Wipe(signed_response);
      if (!swapped) return base::Fail(swapped.error());
      return std::optional<base::Bytes>();
    }
    return std::optional<base::Bytes>(std::move(signed_response));
  }

  // The handler's answer, signed, with what it issued recorded in `state`.
  static base::Result<base::Bytes> answer(Engine& engine, const StorageRequest& r, uint64_t now,
                                          State& state) {
    TW_ASSIGN_OR_RETURN(Engine::Answer answer, engine.apply(state, now, r.request));
    TW_ASSIGN_OR_RETURN(base::Bytes signed_response,
                        engine.response(now, answer.result, answer.ok, r.request, r.digest));
    base::Wipe(answer.result);
    // The ticket counts as issued only together with the answer that carries it: when the state
    // cannot record it, the answer becomes "unavailable" and the attempt stays open.
    if (answer.ok && answer.issue &&
        !finalizePostJoinIssue(&state, signed_response, &*answer.issue, r.request)) {
      base::Wipe(signed_response);
      TW_ASSIGN_OR_RETURN(signed_response, engine.response(now, {}, false, r.request, r.digest));
    }
    return signed_response;
  }

  // Keeps the answer under the request ID and moves the state to its next generation.
  static base::Status record(const StorageRequest& r, uint64_t now, base::ByteSpan signed_response,
                             State& state) {
    const ServiceRequest& request = r.request;
    IdempotencyRecord record;
    record.Domain = std::string(kIdempotencyRecordDomain);
    record.Audience = request.Audience;
    record.RequestID = request.RequestID;
    record.RequestSHA256 = cspwire::ByteString(r.digest);
    record.Operation = request.Operation;
    record.SignedResponse = cspwire::ByteString(signed_response);
    record.RetireAfterMS =
        request.ExpiresAtMS <= kMaxRetiringExpiryMS ? request.ExpiresAtMS + kRetireAfterMS : 0;
    if (!record.Validate(request)) return base::Fail(ErrIdempotencyResult);
    insertIdempotency(state, record);
    if (state.Generation == kMaxMS) return base::Fail(ErrGenerationExhausted);
    state.Generation += 1;
    state.WrittenAtMS = now;
    return base::Ok();
  }

  // False when another writer won; a guard that no longer holds at commit time writes nothing.
  base::Result<bool> commit(Engine& engine, const RunGuard& guard, const Loaded& loaded) {
    base::Result<bool> swapped = store_->CompareAndSwapState(loaded.version, loaded.state, guard);
    if (swapped) return swapped;
    if (base::Is(swapped.error(), ErrCommitGateUnavailable) ||
        base::Is(swapped.error(), ErrTransactionQuota)) {
      return base::Fail(swapped.error());
    }
    // The run deadline passed while committing: nothing was written, and trying again could only
    // miss it again.
    if (base::Is(swapped.error(), ErrCommitGuardRefused)) return base::Fail(ErrResponseDeadline);
    engine.log("registry_backend_rejected: " + swapped.error().Message());
    return base::Fail(ErrDurableTransaction);
  }

  const std::shared_ptr<Store> store_;
};

}  // namespace

std::shared_ptr<EngineStorage> NewWholeStateStorage(std::shared_ptr<Store> store) {
  if (!store) return nullptr;
  return std::make_shared<WholeStateStorage>(std::move(store));
}

}  // namespace cspregistryv2
