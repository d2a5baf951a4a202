// Results as the service reads, normalises and finalises them, and the tracked context that
// every finalised result reports a change of.

#include <array>
#include <utility>

#include "companion-e2ee/linkapi/arguments.h"
#include "companion-e2ee/linkapi/native.h"
#include "companion-e2ee/linkapi/service.h"

namespace linkapi {
namespace {

using InputMap = std::optional<std::map<std::string, jsonrecord::Verbatim>>;

// The clearable fields in their canonical order.
constexpr std::array<std::string_view, 4> kCanonicalCleared = {"active_window", "input", "screen",
                                                               "windows"};

std::vector<std::string> AllCleared() {
  return {kCanonicalCleared.begin(), kCanonicalCleared.end()};
}

// The names of `names` that are clearable, once each, in canonical order.
std::vector<std::string> canonicalCleared(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string_view name : kCanonicalCleared) {
    if (std::find(names.begin(), names.end(), name) != names.end()) out.emplace_back(name);
  }
  return out;
}

bool InputsEqual(const InputMap& a, const InputMap& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (const auto& [name, value] : *a) {
    const auto other = b->find(name);
    if (other == b->end() || !DeepEqualJSON(value.text, other->second.text)) return false;
  }
  return true;
}

bool ValidEffect(std::string_view effect) {
  return effect == kEffectExecuted || effect == kEffectNotExecuted || effect == kEffectUnknown;
}

Result OnlyRequestID(std::string request_id, const ErrorRow& row) {
  return Failed(std::move(request_id), row);
}

}  // namespace

bool rawMessageChanged(std::string_view next, std::string_view stored) {
  if (next.empty() || !ValidJSON(next)) return false;
  if (!stored.empty() && ValidJSON(stored) && DeepEqualJSON(next, stored)) return false;
  return true;
}

std::optional<ContextDelta> nativeRuntimeContext(std::string_view runtime_context) {
  if (runtime_context.empty() || !ValidJSON(runtime_context)) return std::nullopt;
  NativeRuntimeContext context;
  if (!jsonrecord::ReadLenient(runtime_context, context)) return std::nullopt;
  if (!context.input && context.screen.empty()) return std::nullopt;
  ContextDelta delta;
  delta.input = std::move(context.input);
  delta.screen = std::move(context.screen);
  return delta;
}

namespace {

Result endpointFailure(std::string request_id, const NativeError& error) {
  const std::string_view code = error.code.empty() ? kCodeEndpointFailed : error.code;
  return Failed(std::move(request_id), code, error.message, error.retryable,
                code == "INPUT_INJECTION_PARTIAL" ? kEffectUnknown : kEffectNotExecuted);
}

}  // namespace

Result Service::completed(std::string request_id, std::string result, std::string_view kind) const {
  Result out{.request_id = std::move(request_id), .state = std::string(kStateCompleted)};
  out.result.text = std::move(result);
  out.evidence = Evidence{.kind = std::string(kind),
                          .observed_at = FormatTime(environment_.wall_clock->Now()),
                          .source = endpoint_type_};
  return out;
}

Result Service::decodeNative(std::string request_id, std::string_view response) const {
  NativeResponse inner;
  if (!jsonrecord::ReadLenient(response, inner) || inner.type != "result" ||
      inner.companion_message.type != "result") {
    return Failed(std::move(request_id), kResultInvalid);
  }
  NativeResultPayload& payload = inner.companion_message.payload;
  // Made in its place: a result is large enough that moving it costs.
  Result out = payload.ok ? completed(std::move(request_id),
                                      payload.result.empty() ? std::string("{}")
                                                             : std::move(payload.result.text),
                                      "endpoint_result")
                          : endpointFailure(std::move(request_id), payload.error);
  out.context = nativeRuntimeContext(payload.runtime_context.text);
  return out;
}

Result Service::normalizeIntercepted(std::string_view operation, WallTime now,
                                     Result result) const {
  const std::string observed = FormatTime(now);
  std::string request_id = result.request_id;
  const auto malformed = [&] { return OnlyRequestID(request_id, kInterceptResultInvalid); };
  if (result.state == kStateFailed) {
    if (!result.error || !ValidEffect(result.error->effect)) return malformed();
    return Result{.request_id = std::move(result.request_id),
                  .state = std::move(result.state),
                  .error = std::move(result.error)};
  }
  if (result.state == kStateAccepted) {
    result.context.reset();
    if (!result.result.empty()) {
      if (!ValidJSON(result.result.text) || !ReadsAsObject(result.result.text)) {
        return OnlyRequestID(request_id, kInterceptProgressInvalid);
      }
      result.context = ContextDelta{};
      result.context->input.emplace();
      result.context->input->emplace("operation", std::move(result.result));
    }
    result.result = {};
    result.error.reset();
    result.evidence.reset();
    if (result.operation_ref.empty() || result.status_url.empty() ||
        (result.effect != kEffectNotExecuted && result.effect != kEffectUnknown)) {
      return malformed();
    }
    return result;
  }
  if (result.state == kStateCancelled) {
    if (!ValidEffect(result.effect)) return malformed();
    result.operation_ref.clear();
    result.status_url.clear();
    result.error.reset();
    result.evidence =
        Evidence{.kind = "operation_cancelled", .observed_at = observed, .source = endpoint_type_};
    result.context = ContextDelta{};
    return result;
  }
  if (result.state == kStateCompleted) {
    if (result.result.empty() || !ValidJSON(result.result.text)) return malformed();
    result.operation_ref.clear();
    result.status_url.clear();
    result.effect.clear();
    result.error.reset();
    if (operation.starts_with("endpoint_")) {
      result.evidence = Evidence{.kind = "endpoint_catalog", .observed_at = observed};
      if (endpoint_type_ == "hybrid") {
        result.context = ContextDelta{.endpoint = "companion", .route = "direct"};
      }
    } else {
      result.evidence =
          Evidence{.kind = "operation_result", .observed_at = observed, .source = endpoint_type_};
    }
    if (!result.context) result.context = ContextDelta{};
    return result;
  }
  return malformed();
}

Result Service::validateInterceptedOperationResult(std::string_view operation,
                                                   Result result) const {
  const agentapi::Operation* op = registry_.OperationNamed(operation);
  if (!op || op->response_schema.empty()) return result;
  bool passes = true;
  if (result.state == kStateFailed) {
    passes = result.error && registry_.AllowsErrorCode(operation, result.error->code);
  } else if (result.state == kStateCompleted) {
    passes = registry_.ValidateCompletedResponse(operation, WriteResult(result)).has_value();
  }
  if (passes) return result;
  const std::string_view code =
      operation == "endpoint_catalog_confirm" || operation == "endpoint_confirmation_ack"
          ? kCodeEndpointConfirmationRejected
          : kCodeEndpointContextUnavailable;
  if (!registry_.AllowsErrorCode(operation, code)) {
    return Failed(std::move(result.request_id), kInterceptResultInvalid);
  }
  return Failed(std::move(result.request_id), code, kEndpointCatalogIncompleteMessage, false,
                kEffectNotExecuted);
}

std::string Service::contextObservedAt() {
  const WallTime now = clock_();
  std::lock_guard lock(observed_mu_);
  if (now != WallTime()) last_observed_at_ = now;
  return FormatTime(last_observed_at_);
}

std::pair<std::string, std::string> Service::targetPair(std::string_view operation,
                                                        const Result& result) const {
  const std::pair<std::string, std::string> current{context_endpoint_, context_route_};
  std::pair<std::string, std::string> pair;
  if (endpoint_type_ == "companion" || endpoint_type_ == "mobile") {
    pair = {endpoint_type_, "direct"};
  } else {
    std::string catalog_endpoint;
    if (const agentapi::Operation* op = registry_.OperationNamed(operation)) {
      for (const agentapi::Catalog& catalog : registry_.catalogs) {
        if (catalog.id == op->catalog) catalog_endpoint = catalog.endpoint;
      }
    }
    if (catalog_endpoint == "companion") {
      pair = {"companion", "via_mobile"};
    } else {
      pair =
          context_initialized_ ? current : std::pair<std::string, std::string>{"mobile", "direct"};
    }
  }
  if (operation == "mobile_companion_handover") {
    if (result.state == kStateCompleted) {
      const jsonrecord::SortedTree object = ReadArgumentObject(result.result.text);
      const auto verified = object.find("handover_verified");
      if (verified != object.end() && verified->is_boolean() && verified->get<bool>()) {
        return {"companion", "direct"};
      }
    }
    return context_initialized_ ? current : pair;
  }
  if ((result.state == kStateFailed || result.state == kStateCancelled) && context_initialized_) {
    pair = current;
  }
  if (result.context) {
    if (!result.context->endpoint.empty()) pair.first = result.context->endpoint;
    if (!result.context->route.empty()) pair.second = result.context->route;
  }
  return pair;
}

Result Service::FinalizeResult(std::string_view operation, Result result) {
  finalizeInPlace(operation, result);
  return result;
}

void Service::finalizeInPlace(std::string_view operation, Result& result) {
  std::lock_guard lock(context_mu_);
  if (result.context && result.context->state_revision != 0 &&
      (result.context->state_revision < context_revision_ ||
       (result.context->state_revision == context_revision_ && context_initialized_))) {
    result.context =
        ContextDelta{.state_revision = context_revision_, .observed_at = contextObservedAt()};
    return;
  }
  const std::pair<std::string, std::string> target = targetPair(operation, result);
  const bool first = !context_initialized_;
  const bool changed =
      context_initialized_ && target != std::pair{context_endpoint_, context_route_};
  ContextDelta delta{.observed_at = contextObservedAt()};
  if (changed) {
    context_input_.reset();
    context_active_window_.clear();
    context_windows_.clear();
    context_screen_.clear();
  }
  bool touched = first || changed;
  if (result.context) {
    ContextDelta& given = *result.context;
    if (given.input && !InputsEqual(given.input, context_input_)) {
      delta.input = given.input;
      context_input_ = given.input;
      touched = true;
    }
    const std::array<std::pair<jsonrecord::Verbatim*, std::string*>, 3> raws = {{
        {&given.active_window, &context_active_window_},
        {&given.windows, &context_windows_},
        {&given.screen, &context_screen_},
    }};
    const std::array<jsonrecord::Verbatim*, 3> into = {&delta.active_window, &delta.windows,
                                                       &delta.screen};
    for (size_t i = 0; i < raws.size(); ++i) {
      if (!rawMessageChanged(raws[i].first->text, *raws[i].second)) continue;
      *into[i] = *raws[i].first;
      *raws[i].second = raws[i].first->text;
      touched = true;
    }
    for (auto [from, to] : {std::pair{&given.transport_changed, &delta.transport_changed},
                            std::pair{&given.permission_changed, &delta.permission_changed}}) {
      if (!from->has_value()) continue;
      *to = *from;
      touched = true;
    }
    for (const std::string& name : canonicalCleared(given.cleared)) {
      bool held = false;
      if (name == "input") {
        held = context_input_.has_value();
        context_input_.reset();
      } else {
        std::string& stored = name == "active_window" ? context_active_window_
                              : name == "screen"      ? context_screen_
                                                      : context_windows_;
        held = !stored.empty();
        stored.clear();
      }
      if (held) delta.cleared.push_back(name);
      touched = true;
    }
    delta.cleared = canonicalCleared(delta.cleared);
    if (!given.observed_at.empty()) delta.observed_at = given.observed_at;
  }
  if (result.context && result.context->state_revision > context_revision_) {
    context_revision_ = result.context->state_revision;
  } else if (touched) {
    ++context_revision_;
  }
  if (context_revision_ == 0) context_revision_ = 1;
  delta.state_revision = context_revision_;
  if (first || changed) {
    delta.endpoint = target.first;
    delta.route = target.second;
  }
  if (changed) delta.cleared = AllCleared();
  context_initialized_ = true;
  context_endpoint_ = target.first;
  context_route_ = target.second;
  result.context = std::move(delta);
}

}  // namespace linkapi
