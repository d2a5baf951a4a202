// The canonical call path: the checks, the local answers, the translation, the live handover and
// the dispatch of one call through the Caller.

#include <array>
#include <atomic>
#include <utility>

#include "base/encoding.h"
#include "base/jsonrecord/conventional.h"
#include "companion-e2ee/cspcontinuous/limit.h"
#include "companion-e2ee/linkapi/call_bounds.h"
#include "companion-e2ee/linkapi/native.h"
#include "companion-e2ee/linkapi/service.h"
#include "companion-e2ee/linkapi/translate.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace linkapi {
namespace {

using std::chrono::nanoseconds;

constexpr size_t kMaxRequestIDBytes = 128;
constexpr size_t kIdentifierBytes = 18;
constexpr nanoseconds kMaxLocalTimeout = std::chrono::seconds(300);

const base::ContextKey<LiveHandoverFunction> liveHandoverExecutionKey{"linkapi.live_handover"};

// An admission that code inside a call may claim or retain; nothing in this system does.
struct operationAdmissionContext {
  std::shared_ptr<OperationAdmission> lease;
  mutable std::atomic<bool> claimed = false;
  mutable std::atomic<bool> retained = false;
};
const base::ContextKey<operationAdmissionContext> operationAdmissionContextKey{
    "linkapi.operation_admission"};

struct CatalogList {
  std::vector<agentapi::CatalogIndex> catalogs;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalogs", &CatalogList::catalogs),
  };
};

struct CatalogArguments {
  std::string catalog;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalog", &CatalogArguments::catalog),
  };
};

std::string JSONString(std::string_view text) {
  std::string out;
  jsonrecord::AppendConventionalString(out, text);
  return out;
}

std::optional<std::string> Identifier(base::RandomSource& random, std::string_view prefix) {
  std::array<uint8_t, kIdentifierBytes> bytes{};
  if (!random.Fill(bytes)) return std::nullopt;
  return std::string(prefix) + base::Base64UrlEncode(bytes);
}

bool EndedByContext(const base::Context& ctx, const base::Error& error) {
  return ctx.Done() || base::Is(error, base::ErrCanceled) ||
         base::Is(error, base::ErrDeadlineExceeded);
}

}  // namespace

base::Context WithLiveHandoverExecution(const base::Context& ctx, LiveHandoverFunction handover) {
  return base::Context::WithValue(
      ctx, liveHandoverExecutionKey,
      std::make_shared<const LiveHandoverFunction>(std::move(handover)));
}

// How a call reaches the endpoint once it has been translated.
struct Service::Dispatch {
  bool companion_route = false;
  Translation translation;
};

Result Service::Call(const base::Context& ctx, const linkapi::Call& call) {
  Result result = callSteps(ctx, call);
  if (!result.context || result.context->state_revision == 0) {
    finalizeInPlace(call.operation, result);
  }
  return result;
}

Result Service::callSteps(const base::Context& ctx, const linkapi::Call& call) {
  const std::string& id = call.request_id;
  const WallTime now = clock_();
  if (now == WallTime()) return Failed(id, kTimeUnavailableNotSent);
  if (now >= expires_at_) return Failed(id, kSessionExpired);
  const agentapi::Operation* op = registry_.OperationNamed(call.operation);
  if (!op || !grantedCapability(*op)) return Failed(id, kOperationUnavailable);
  if (id.empty() || id.size() > kMaxRequestIDBytes || !ValidJSON(call.arguments.text)) {
    return Failed(id, kCallInvalid);
  }
  if (ctx.Done()) return Failed(id, kCallCancelled);
  base::Result<CallDeadline> deadline = callDeadline(call, now);
  if (!deadline) {
    return Failed(id, kCodeDeadlineInvalid, deadline.error().Message(), false, kEffectNotExecuted);
  }
  if (deadline->at <= now && call.operation != "mobile_companion_start") {
    return Failed(id, kDeadlineNotCurrent);
  }
  if (interceptor_) {
    auto [intercepted, handled] = interceptor_->Intercept(ctx, call, now, *deadline);
    if (handled) {
      intercepted.request_id = id;
      Result finalised =
          FinalizeResult(call.operation, normalizeIntercepted(call.operation, now, intercepted));
      return validateInterceptedOperationResult(call.operation, std::move(finalised));
    }
  }
  if (deadline->at <= now) return Failed(id, kDeadlineNotCurrent);
  if (std::optional<Result> local = answerLocally(call)) return std::move(*local);

  Dispatch route;
  route.companion_route = endpoint_type_ == "hybrid" &&
                          (op->catalog.starts_with("companion.") ||
                           hybridCompanionArtifactRoute(call.operation, call.arguments.text));
  base::Result<Translation> translation =
      endpoint_type_ == "mobile" || (endpoint_type_ == "hybrid" && !route.companion_route)
          ? translateMobile(call.operation, call.arguments.text, op->catalog)
          : translateCompanion(call.operation, call.arguments.text);
  if (!translation) {
    return Failed(id, kCodeOperationUnsupported, translation.error().Message(), false,
                  kEffectNotExecuted);
  }
  route.translation = std::move(*translation);
  if (std::optional<Result> handover = executeLiveHandover(ctx, *deadline, call)) {
    return std::move(*handover);
  }
  return dispatch(ctx, call, *op, *deadline, std::move(route));
}

std::optional<Result> Service::answerLocally(const linkapi::Call& call) {
  const std::string& id = call.request_id;
  if (call.operation == "catalog_list") {
    base::Result<agentapi::Discovery> discovery = Discovery();
    if (!discovery) {
      return Failed(id, kCodeDiscoveryFailed, discovery.error().Message(), false,
                    kEffectNotExecuted);
    }
    return completed(id, jsonrecord::WriteConventional(CatalogList{discovery->catalogs}),
                     "catalog");
  }
  if (call.operation == "catalog_get") {
    CatalogArguments arguments;
    if (!jsonrecord::ReadLenient(call.arguments.text, arguments) || arguments.catalog.empty()) {
      return Failed(id, kCatalogRequired);
    }
    base::Result<agentapi::CatalogDocument> document = Catalog(arguments.catalog);
    if (!document) {
      return Failed(id, kCodeCatalogUnavailable, document.error().Message(), false,
                    kEffectNotExecuted);
    }
    return completed(id, jsonrecord::WriteConventional(*document), "catalog");
  }
  return std::nullopt;
}

std::optional<Result> Service::executeLiveHandover(const base::Context& ctx,
                                                   const CallDeadline& deadline,
                                                   const linkapi::Call& call) {
  if (call.operation != "mobile_companion_handover") return std::nullopt;
  const std::shared_ptr<const LiveHandoverFunction> handover = ctx.Value(liveHandoverExecutionKey);
  if (!handover || !*handover) return std::nullopt;
  const std::string& id = call.request_id;
  if (!registry_.ValidateArguments(call.operation, call.arguments.text)) {
    return Failed(id, kHandoverTakesNoArguments);
  }
  const WallTime now = clock_();
  if (now == WallTime()) return Failed(id, kTimeUnavailable);
  if (ctx.Done() || deadline.at <= now || now >= expires_at_) {
    return Failed(id, kHandoverDeadlineElapsed);
  }
  const nanoseconds budget = std::min(expires_at_ - now, deadline.at - now);
  base::Result<std::shared_ptr<cspcontinuous::Limit>> limit =
      cspcontinuous::newLimit(environment_.continuous_clock, budget);
  if (!limit) return Failed(id, kHandoverDurationUnavailable);
  auto bounded = (*limit)->Context(ctx);
  if (!bounded) return Failed(id, kHandoverDeadlineElapsed);
  Result result = (*handover)(bounded->first);
  result.request_id = id;
  result = normalizeIntercepted(call.operation, now, std::move(result));
  bounded->second();
  return result;
}

Result Service::dispatch(const base::Context& ctx, const linkapi::Call& call,
                         const agentapi::Operation& operation, const CallDeadline& deadline,
                         Dispatch route) {
  const std::string& id = call.request_id;
  std::optional<std::string> request_id = Identifier(*environment_.random, "r-");
  if (!request_id) return Failed(id, kRoutingIdentityUnavailable);
  std::optional<std::string> message_id = Identifier(*environment_.random, "m-");
  if (!message_id) return Failed(id, kMessageIdentityUnavailable);

  NativeRequest request{.profile = std::string(kNativeProfile),
                        .session_id = session_id_,
                        .request_id = std::move(*request_id),
                        .category = std::move(route.translation.category),
                        .deadline_unix_ms = continuous::UnixMS(deadline.at),
                        .type = "request"};
  NativeRequestMessage& message = request.companion_message;
  message.message_id = std::move(*message_id);
  message.payload.operation = std::move(route.translation.operation);
  message.payload.arguments.text = std::move(route.translation.arguments);
  if (endpoint_type_ == "hybrid" && route.companion_route) {
    message.payload.idempotency_key = call.idempotency_key;
    message.payload.expected_target_binding = call.expected_mobile_companion_binding;
  }
  message.sequence = sequence_.fetch_add(1) + 1;
  message.session_id = session_id_;
  message.type = "request";
  const std::string inner = jsonrecord::WriteConventional(request);

  const WallTime now = clock_();
  if (now == WallTime()) return Failed(id, kTimeUnavailableNotSent);
  if (ctx.Done() || deadline.at <= now) return Failed(id, kDeadlineBeforeDispatch);
  // The endpoint waits for its reply for as long as the context it is given lives, so the call
  // is bounded by its own deadline, measured on the continuous clock, and not only by the
  // caller's context.
  auto bounded = call_bounds_->Bound(ctx, deadline.at - now);
  if (!bounded) return Failed(id, kTimeUnavailableNotSent);
  base::Result<std::string> response =
      caller_->Call(bounded->first, request.request_id, request.category, deadline.at, inner);
  const bool ended = bounded->first.Done();
  bounded->second();
  if (!response) {
    const bool read_only = operation.effect == "read_only";
    const bool cut_short = ended || EndedByContext(ctx, response.error());
    return Failed(id, cut_short ? kCodeCallOutcomeUnknown : kCodeTransportFailed,
                  cut_short ? kCallOutcomeUnknownMessage : kTransportFailedMessage, read_only,
                  read_only ? kEffectNotExecuted : kEffectUnknown);
  }

  Result result = decodeNative(id, *response);
  if (result.state != kStateCompleted) return result;
  if (!result.context) result.context = ContextDelta{};
  if (endpoint_type_ == "hybrid" && result.evidence) {
    if (route.companion_route) {
      result.context->endpoint = "companion";
      result.context->route = "via_mobile";
      result.evidence->source = "companion";
    } else {
      result.context->endpoint = "mobile";
      result.evidence->source = "mobile";
    }
  }
  if (operation.effect == "physical_input" || operation.catalog == "input.safety") {
    if (!result.context->input) result.context->input.emplace();
    (*result.context->input)["source"].text = JSONString("agent");
    (*result.context->input)["operation"].text = JSONString(call.operation);
  }
  return result;
}

Result Service::CallWithTimeout(const base::Context& ctx, linkapi::Call call,
                                std::chrono::nanoseconds timeout) {
  if (timeout < nanoseconds(1) || timeout > kMaxLocalTimeout || !call.deadline.empty() ||
      call.application_binding) {
    return Failed(call.request_id, kLocalTimeoutRejected);
  }
  const WallTime now = clock_ ? clock_() : WallTime();
  if (now == WallTime()) return Failed(call.request_id, kTimeUnavailable);
  call.deadline = FormatTime(now + timeout);
  return Call(ctx, call);
}

std::pair<Result, bool> Service::CallWithAdmission(const base::Context& ctx,
                                                   const linkapi::Call& call,
                                                   std::shared_ptr<OperationAdmission> admission) {
  if (!admission) return {Call(ctx, call), false};
  auto state = std::make_shared<operationAdmissionContext>();
  state->lease = std::move(admission);
  const base::Context with_admission = base::Context::WithValue(
      ctx, operationAdmissionContextKey, std::shared_ptr<const operationAdmissionContext>(state));
  Result result = Call(with_admission, call);
  return {std::move(result), state->retained.load()};
}

}  // namespace linkapi
