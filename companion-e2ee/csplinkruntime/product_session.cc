#include "companion-e2ee/csplinkruntime/product_session.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

using linkapi::Result;

constexpr std::string_view kTransportFailed = "APPLICATION_TRANSPORT_FAILED";
constexpr std::string_view kChannelUnavailable = "authenticated application channel unavailable";
constexpr std::string_view kResponseInvalid = "APPLICATION_RESPONSE_INVALID";
constexpr std::string_view kResponseRejected = "authenticated application response rejected";
constexpr std::string_view kDeadlineUnavailable = "local authenticated call deadline unavailable";

const base::Error& ErrRegistryUnavailable =
    base::Sentinel("canonical operation registry unavailable");
const base::Error& ErrOperationMissing =
    base::Sentinel("operation is not present in the canonical registry");
const base::Error& ErrIdempotencyRequired =
    base::Sentinel("mutating operation requires idempotency key");
const base::Error& ErrDeadlineRequired = base::Sentinel("operation requires explicit deadline");
const base::Error& ErrDeadlineInvalid = base::Sentinel("deadline is invalid");
const base::Error& ErrCanonicalRequest = base::Sentinel("canonical call request rejected");

Result failed(std::string request_id, std::string_view code, std::string_view message,
              std::string_view effect) {
  return linkapi::Failed(std::move(request_id), code, message, false, effect);
}

bool readOnlyEffect(std::string_view effect) {
  return effect == "read_only" || effect == "observation";
}

// Operations that wait on the controller's side whatever their effect.
bool controllerWaitOperation(std::string_view operation) {
  return operation == "context_events" || operation == "operation_wait" ||
         operation == "companion_exec_read" || operation == "mobile_observe_wait" ||
         operation == "companion_desktop_wait";
}

// The one member of an artifact call's arguments that says whose artifact it is.
struct artifactArguments {
  std::string artifact_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactArguments::artifact_ref),
  };
};

bool productCompanionCall(const linkapi::Call& call) {
  return call.operation.starts_with("companion_");
}

bool productCompanionArtifactCall(const linkapi::Call& call) {
  if (call.operation != "artifact_read" && call.operation != "artifact_stat" &&
      call.operation != "artifact_release") {
    return false;
  }
  artifactArguments arguments;
  return jsonrecord::ReadLenient(call.arguments.text, arguments).has_value() &&
         arguments.artifact_ref.starts_with("companion:");
}

// The arguments as the conventional encoder writes a value it was handed as raw JSON: white space
// between tokens dropped, and "<", ">", "&", U+2028 and U+2029 in strings escaped; everything
// else, numbers included, byte for byte.
std::string compactArguments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes from `kept` on are copied as a run when the next change, or the end, comes.
  size_t kept = 0;
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    out.append(text.substr(kept, at - kept));
    out.append(with);
    kept = at + length;
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') replace(i, 1, "");
      if (c == '"') in_string = true;
    } else if (c == '\\') {
      ++i;  // the escaped byte stays as it is
    } else if (c == '"') {
      in_string = false;
    } else if (c == '<') {
      replace(i, 1, "\\u003c");
    } else if (c == '>') {
      replace(i, 1, "\\u003e");
    } else if (c == '&') {
      replace(i, 1, "\\u0026");
    } else if (c == '\xE2' &&
               (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9")) {
      replace(i, 3, text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    }
  }
  out.append(text.substr(kept));
  return out;
}

base::Bytes copyOf(base::ByteSpan bytes) { return base::Bytes(bytes.begin(), bytes.end()); }

}  // namespace

std::optional<linkapi::Result> decodeProductCallResult(base::ByteSpan payload,
                                                       std::string_view request_id) {
  linkapi::Result result;
  if (!jsonrecord::ReadLenient(base::AsText(payload), result) || result.request_id != request_id) {
    return std::nullopt;
  }
  return result;
}

std::shared_ptr<ProductSession> ProductSession::New(productSessionParts parts) {
  return std::shared_ptr<ProductSession>(new ProductSession(std::move(parts)));
}

ProductSession::ProductSession(productSessionParts parts)
    : connected_(std::move(parts.connected)),
      product_(std::move(parts.product)),
      registry_(std::make_shared<const agentapi::Registry>(std::move(parts.registry))),
      info_(std::move(parts.info)),
      random_(parts.random != nullptr ? parts.random : &base::SystemRandom()),
      now_(std::move(parts.now)),
      clock_(std::move(parts.clock)),
      mediaClient_(std::move(parts.mediaClient)) {
  if (!clock_ && product_) clock_ = product_->continuousClockShared();
  if (!clock_) clock_ = continuous::SystemClock();
}

ProductSession::~ProductSession() { (void)Close(); }

base::Result<std::string> ProductSession::nextProductRequestID() {
  base::RandomSource* random;
  {
    std::shared_lock lock(mu_);
    random = random_;
  }
  if (random == nullptr) return base::Fail(ErrProductRequestIdentity);
  std::lock_guard lock(random_mu_);
  return productApplicationRequestID(random);
}

base::Result<base::Bytes> ProductSession::request(const base::Context& ctx,
                                                  cspapplication::Method method,
                                                  base::ByteSpan payload) {
  productApplication client;
  base::RandomSource* random = nullptr;
  {
    std::shared_lock lock(mu_);
    if (!closed_ && connected_) client = connected_->application;
    random = random_;
  }
  return requestWithApplicationAndRandom(ctx, client, random, method, payload);
}

base::Result<base::Bytes> ProductSession::requestWithApplication(const base::Context& ctx,
                                                                 const productApplication& client,
                                                                 cspapplication::Method method,
                                                                 base::ByteSpan payload) {
  return requestWithApplicationAndRandom(ctx, client, openRandom(), method, payload);
}

base::RandomSource* ProductSession::openRandom() {
  std::shared_lock lock(mu_);
  return closed_ ? nullptr : random_;
}

base::Result<base::Bytes> ProductSession::requestWithApplicationAndRandom(
    const base::Context& ctx, const productApplication& client, base::RandomSource* random,
    cspapplication::Method method, base::ByteSpan payload,
    const cspapplication::CheckedCallRequest* call) {
  if (ctx.Done() || !client || random == nullptr) return base::Fail(ErrProductApplication);
  TW_ASSIGN_OR_RETURN(std::string drawn, nextProductRequestID());
  base::Result<cspapplication::Message> response = base::Fail(ErrProductApplicationRequest);
  if (call != nullptr) {
    // It travels under its own identifier, which the client takes from the checked request.
    response = client->RequestCall(ctx, *call);
  } else {
    cspapplication::Message message{.Kind = cspapplication::kRequest,
                                    .RequestID = std::move(drawn),
                                    .Method = method,
                                    .Payload = copyOf(payload)};
    if (method == cspapplication::kCall) {
      // A call travels under its own identifier, so that the reply names the call it answers.
      cspapplication::CallRequest named;
      if (!jsonrecord::ReadLenient(base::AsText(payload), named) || named.RequestID.empty()) {
        base::Wipe(message.Payload);
        return base::Fail(ErrProductCallRequest);
      }
      message.RequestID = std::move(named.RequestID);
    }
    response = client->Request(ctx, message);
    base::Wipe(message.Payload);
  }
  if (!response) return base::Fail(ErrProductApplicationRequest);
  if (!response->ErrorCode.empty()) {
    base::Wipe(response->Payload);
    return base::Fail(ErrProductApplicationRequest);
  }
  // The reply is the caller's alone: its payload is handed on rather than copied.
  return std::move(response->Payload);
}

base::Result<productTransport> ProductSession::applicationTransportForCall(
    const linkapi::Call& call) {
  std::shared_lock lock(mu_);
  if (closed_ || !connected_ || !connected_->application) {
    return base::Fail(ErrProductApplication);
  }
  const productConnectedSession& c = *connected_;
  if (c.direct && (productCompanionCall(call) || productCompanionArtifactCall(call))) {
    return productTransport{c.direct, c.directBulk};
  }
  return productTransport{c.application, c.applicationBulk};
}

base::Result<cspapplication::CheckedCallRequest> ProductSession::applicationCallRequest(
    const linkapi::Call& call) {
  std::shared_ptr<const agentapi::Registry> registry;
  {
    std::shared_lock lock(mu_);
    if (!closed_) registry = registry_;
  }
  if (!registry) return base::Fail(ErrRegistryUnavailable);
  // The first operation of that name, read in place: the call needs no copy of it.
  const auto operation =
      std::ranges::find(registry->operations, call.operation, &agentapi::Operation::name);
  if (operation == registry->operations.end()) return base::Fail(ErrOperationMissing);
  const bool read_only = readOnlyEffect(operation->effect);
  if (!read_only && call.idempotency_key.empty()) return base::Fail(ErrIdempotencyRequired);

  cspapplication::CallRequest request{.RequestID = call.request_id,
                                      .Operation = call.operation,
                                      .Arguments = {compactArguments(call.arguments.text)},
                                      .IdempotencyKey = call.idempotency_key};
  std::string kind;
  if (call.operation == "mobile_companion_start") {
    kind = "accept_by";
  } else if (controllerWaitOperation(call.operation)) {
    kind = "controller_wait_until";
  } else if (!read_only) {
    kind = "execute_by";
  } else if (!call.deadline.empty()) {
    kind = "controller_wait_until";
  }
  if (!kind.empty()) {
    if (call.deadline.empty()) return base::Fail(ErrDeadlineRequired);
    std::optional<continuous::WallTime> at = linkapi::ParseTime(call.deadline);
    if (!at || at->time_since_epoch().count() < 0) return base::Fail(ErrDeadlineInvalid);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch());
    request.Deadline =
        cspapplication::WireDeadline{.Kind = kind, .UnixMS = static_cast<uint64_t>(ms.count())};
  }
  std::string marshalled = jsonrecord::WriteConventional(request);
  auto checked = cspapplication::CheckCallRequest(copyOf(base::AsBytes(marshalled)));
  base::Wipe(marshalled);
  if (!checked) return base::Fail(ErrCanonicalRequest);
  return std::move(*checked);
}

linkapi::Result ProductSession::callRemoteWithApplication(const base::Context& ctx,
                                                          const productApplication& client,
                                                          const linkapi::Call& call) {
  auto request = applicationCallRequest(call);
  if (!request) {
    return failed(call.request_id, linkapi::kCallInvalid.code, request.error().Message(),
                  linkapi::kEffectNotExecuted);
  }
  base::Result<base::Bytes> response = requestWithApplicationAndRandom(
      ctx, client, openRandom(), cspapplication::kCall, request->payload(), &*request);
  if (!response) {
    return failed(call.request_id, kTransportFailed, kChannelUnavailable, linkapi::kEffectUnknown);
  }
  std::optional<linkapi::Result> result = decodeProductCallResult(*response, call.request_id);
  base::Wipe(*response);
  if (!result) {
    return failed(call.request_id, kResponseInvalid, kResponseRejected, linkapi::kEffectUnknown);
  }
  return std::move(*result);
}

linkapi::Result ProductSession::callRemote(const base::Context& ctx, const linkapi::Call& call) {
  if (ctx.Done() || call.request_id.empty() ||
      call.request_id.size() > cspapplication::kMaxRequestID ||
      !linkapi::ValidJSON(call.arguments.text)) {
    return linkapi::Failed(call.request_id.empty() ? "rejected" : call.request_id,
                           linkapi::kCallInvalid);
  }
  base::Result<productTransport> transport = applicationTransportForCall(call);
  if (!transport) {
    return failed(call.request_id, kTransportFailed, kChannelUnavailable,
                  linkapi::kEffectNotExecuted);
  }
  return callRemoteWithApplication(ctx, transport->client, call);
}

linkapi::Result ProductSession::Call(const base::Context& ctx, const linkapi::Call& call) {
  if (call.operation == "companion_transfer_upload") return upload(ctx, call);
  if (call.operation == "companion_transfer_download") return download(ctx, call);
  return callRemote(ctx, call);
}

linkapi::Result ProductSession::CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                                std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(1) || timeout > kProductCallTimeoutMax ||
      !call.deadline.empty() || call.application_binding) {
    return failed(call.request_id, linkapi::kCodeDeadlineInvalid, kDeadlineUnavailable,
                  linkapi::kEffectNotExecuted);
  }
  continuous::WallTime now;
  {
    std::shared_lock lock(mu_);
    if (!closed_ && now_) now = now_();
  }
  if (now == continuous::WallTime()) {
    return failed(call.request_id, "TIME_REFERENCE_UNAVAILABLE", kDeadlineUnavailable,
                  linkapi::kEffectNotExecuted);
  }
  linkapi::Call bounded = call;
  bounded.deadline = linkapi::FormatTime(now + timeout);
  return Call(ctx, bounded);
}

base::Result<base::Bytes> ProductSession::boundedPrimaryRequest(cspapplication::Method method,
                                                                base::ByteSpan payload) {
  auto [bounded, cancel] =
      continuous::WithTimeout(*clock_, base::Context::Background(), kProductExchangeBound);
  base::Result<base::Bytes> response = request(bounded, method, payload);
  cancel();
  return response;
}

base::Result<agentapi::Discovery> ProductSession::Discovery() {
  base::Result<base::Bytes> payload =
      boundedPrimaryRequest(cspapplication::kDiscovery, base::AsBytes(std::string_view("{}")));
  if (!payload) return base::Fail(ErrProductDiscovery);
  agentapi::Discovery discovery;
  const base::Status read = jsonrecord::ReadLenient(base::AsText(*payload), discovery);
  base::Wipe(*payload);
  if (!read) return base::Fail(ErrProductDiscovery);
  return discovery;
}

base::Result<agentapi::CatalogDocument> ProductSession::Catalog(std::string_view catalog_id) {
  const std::string request =
      jsonrecord::WriteConventional(cspapplication::CatalogRequest{std::string(catalog_id)});
  base::Result<base::Bytes> payload =
      boundedPrimaryRequest(cspapplication::kCatalog, base::AsBytes(request));
  if (!payload) return base::Fail(ErrProductCatalog);
  agentapi::CatalogDocument document;
  const base::Status read = jsonrecord::ReadLenient(base::AsText(*payload), document);
  base::Wipe(*payload);
  if (!read) return base::Fail(ErrProductCatalog);
  return document;
}

std::chrono::nanoseconds ProductSession::Remaining() {
  std::shared_lock lock(mu_);
  if (closed_ || !connected_ || !now_) return std::chrono::nanoseconds(0);
  const continuous::WallTime now = now_();
  if (now == continuous::WallTime()) return std::chrono::nanoseconds(0);
  std::optional<continuous::WallTime> expires = linkapi::ParseTime(info_.ExpiresAt);
  if (!expires || *expires <= now) return std::chrono::nanoseconds(0);
  return *expires - now;
}

base::Result<ProductSessionInfo> ProductSession::Info() {
  std::shared_lock lock(mu_);
  if (closed_ || !connected_ || !product_ || !registry_ || info_.SessionID.empty()) {
    return base::Fail(ErrProductSession);
  }
  return info_;
}

std::vector<std::string> ProductSession::ReceiveStores() {
  std::shared_lock lock(mu_);
  std::vector<std::string> roots;
  if (closed_ || !connected_) return roots;
  for (const productBulk* bulk : {&connected_->applicationBulk, &connected_->directBulk}) {
    if (*bulk && std::ranges::find(roots, (*bulk)->ReceiveRoot()) == roots.end()) {
      roots.push_back((*bulk)->ReceiveRoot());
    }
  }
  return roots;
}

base::Status ProductSession::Close() {
  std::call_once(once_, [this] {
    std::shared_ptr<productConnectedSession> connected;
    std::unique_ptr<LocalPackage> product;
    base::CancelFunc cancel;
    std::optional<base::Context> done;
    {
      std::unique_lock lock(mu_);
      connected = std::move(connected_);
      product = std::move(product_);
      cancel = std::move(monitor_cancel_);
      done = monitor_done_;
      closed_ = true;
      registry_.reset();
      random_ = nullptr;
    }
    if (cancel) cancel();
    if (done) done->Wait();
    std::vector<base::Error> errors;
    if (connected) {
      if (base::Status s = connected->Close(); !s) errors.push_back(s.error());
    }
    if (product) {
      if (base::Status s = product->Close(); !s) errors.push_back(s.error());
    }
    if (!errors.empty()) err_ = base::Join(std::move(errors));
  });
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

}  // namespace csplinkruntime
