// The live handover steps of the Mobile-mediated Companion service: prepare (the product session,
// a probed direct route and the Mobile owner's approval), commit (the promotion), retire (the
// Mobile link's end) and the clean abandonment of a prepared handover.

#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/sessions/companion_route_records.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

namespace twlink {

using csplinkruntime::ProductSessionInfo;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCompanionPrefix = "companion:";

bool companionEndpoint(std::string_view endpoint) {
  return endpoint.size() >= kCompanionPrefix.size() && endpoint.starts_with(kCompanionPrefix);
}

}  // namespace

base::Status hybridCompanionService::probe(const base::Context& ctx,
                                           csplinkruntime::ProductSession& product,
                                           const base::Context& direct_done) {
  base::Result<std::string> token = guiRandomToken(16, *random_);
  if (!token) return base::Fail(token.error());
  linkapi::Call call{.request_id = "handover-probe-" + *token, .operation = "companion_system_info"};
  call.arguments.text = "{}";
  linkapi::Result probed = product.CallWithTimeout(ctx, call, 20s);
  if (probed.state != linkapi::kStateCompleted) return base::Fail(ErrProbeFailed);
  if (direct_done.Done()) return base::Fail(ErrClosedDuringProbe);
  return base::Ok();
}

base::Result<std::pair<ProductSessionInfo, base::Context>>
hybridCompanionService::prepareLiveHandover(const base::Context& ctx) {
  bool attached_before = false;
  {
    std::lock_guard lock(mu_);
    attached_before = companion_ != nullptr;
  }
  base::Context attach_ctx = ctx;
  std::string attempt;
  if (!attached_before) {
    base::Result<std::string> token = guiRandomToken(32, *random_);
    if (!token) return base::Fail(token.error());
    attempt = *token;
    attach_ctx = base::Context::WithValue(ctx, handoverAttemptContextKey,
                                          std::make_shared<const std::string>(attempt));
  }
  base::Result<std::shared_ptr<canonicalService>> companion = companionService(attach_ctx);
  if (!companion) return base::Fail(companion.error());
  bool succeeded = false;
  struct discard {
    hybridCompanionService* service;
    const std::shared_ptr<canonicalService>& companion;
    bool owned;
    const bool& succeeded;
    ~discard() {
      if (owned && !succeeded) service->discardUncommittedCompanion(companion);
    }
  } on_failure{this, *companion, !attached_before, succeeded};

  auto* product = dynamic_cast<productCanonicalService*>(companion->get());
  if (product == nullptr) return base::Fail(ErrDirectProductUnavailable);
  base::Result<ProductSessionInfo> candidate = product->product().DirectCompanionCandidate();
  if (!candidate) return base::Fail(candidate.error());
  base::Result<base::Context> direct_done = product->product().DirectCompanionDone();
  if (!direct_done) return base::Fail(direct_done.error());
  TW_RETURN_IF_ERROR(probe(ctx, product->product(), *direct_done));

  base::Result<std::string> approval_token = guiRandomToken(16, *random_);
  if (!approval_token) return base::Fail(approval_token.error());
  liveHandoverApprovalRequest request{
      .companion_id = companionEndpoint(candidate->Endpoint)
                          ? candidate->Endpoint.substr(kCompanionPrefix.size())
                          : candidate->Endpoint,
      .direct_session_id = candidate->SessionID,
      .handover_attempt = attempt};
  auto* owner = dynamic_cast<boundedCanonicalService*>(base_.get());
  if (owner == nullptr) return base::Fail(ErrOwnerDeadline);
  linkapi::Call approve{.request_id = "handover-approve-" + *approval_token,
                        .operation = "mobile_companion_live_handover_approve"};
  approve.arguments.text = jsonrecord::WriteConventional(request);
  linkapi::Result approved = owner->CallWithTimeout(ctx, approve, 115s);
  if (approved.state != linkapi::kStateCompleted ||
      !approvesLiveHandover(approved.result.text, request)) {
    return base::Fail(ErrNotApproved);
  }
  TW_RETURN_IF_ERROR(probe(ctx, product->product(), *direct_done));
  succeeded = true;
  if (!attached_before) {
    std::lock_guard lock(mu_);
    handover_prepared_new_ = true;
  }
  return std::pair<ProductSessionInfo, base::Context>{*candidate, *direct_done};
}

void hybridCompanionService::abortLiveHandover() {
  std::shared_ptr<canonicalService> companion;
  bool prepared_new = false;
  {
    std::lock_guard lock(mu_);
    companion = companion_;
    prepared_new = handover_prepared_new_;
    handover_prepared_new_ = false;
  }
  if (prepared_new && companion) discardUncommittedCompanion(companion);
}

void hybridCompanionService::discardUncommittedCompanion(
    const std::shared_ptr<canonicalService>& companion) {
  std::function<base::Status()> close;
  {
    std::lock_guard lock(mu_);
    if (handed_over_ || !companion || companion_ != companion) return;
    companion_.reset();
    close = std::move(close_);
    close_ = nullptr;
    route_state_ = "failed";
    route_error_ = std::string(kHandoverNotFinished);
    if (product_calls_ == 0) route_choice_.clear();
  }
  if (close) (void)close();
  notifyRouteChange();
}

base::Result<ProductSessionInfo> hybridCompanionService::commitLiveHandover() {
  std::lock_guard lock(mu_);
  auto* product = dynamic_cast<productCanonicalService*>(companion_.get());
  if (closed_ || handed_over_ || product == nullptr) return base::Fail(ErrHandoverUnavailable);
  base::Result<ProductSessionInfo> promoted = product->product().PromoteDirectCompanion();
  if (promoted && companionEndpoint(promoted->Endpoint)) {
    handed_over_ = true;
    handover_prepared_new_ = false;
    route_state_ = "direct";
  }
  return promoted;
}

void hybridCompanionService::retireMobileRoute() {
  std::shared_ptr<mobileLink> mobile;
  bool handed_over = false;
  {
    std::lock_guard lock(mu_);
    mobile = mobile_;
    handed_over = handed_over_;
  }
  if (handed_over && mobile) mobile->Close();
}

}  // namespace twlink
