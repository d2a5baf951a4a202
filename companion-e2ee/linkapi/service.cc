#include "companion-e2ee/linkapi/service.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "companion-e2ee/linkapi/call_bounds.h"

namespace linkapi {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultDeadline = seconds(30);
constexpr nanoseconds kMaxDeadline = seconds(300);
constexpr uint64_t kMaxChannelGeneration = (uint64_t{1} << 53) - 1;

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The catalog name that an operation's catalog is granted under.
std::string GrantedCatalogName(std::string_view catalog) {
  for (std::string_view prefix : {std::string_view("companion."), std::string_view("mobile.")}) {
    if (catalog.size() > prefix.size() && catalog.starts_with(prefix)) {
      catalog.remove_prefix(prefix.size());
      break;
    }
  }
  return catalog == "process" ? "processes" : std::string(catalog);
}

std::set<std::string> ComputeGrants(const agentapi::Registry& registry,
                                    const std::vector<std::string>& categories) {
  std::set<std::string> allowed = {"session", "catalog",  "operation",
                                   "context", "artifact", "input.safety"};
  const std::set<std::string> category_set(categories.begin(), categories.end());
  for (const std::string& category : categories) {
    allowed.insert(category);
    for (std::string_view prefix : {std::string_view("companion."), std::string_view("mobile.")}) {
      if (category.starts_with(prefix)) allowed.insert(category.substr(prefix.size()));
    }
  }
  std::set<std::string> grants;
  for (const agentapi::Operation& op : registry.operations) {
    if (allowed.contains(GrantedCatalogName(op.catalog)) || category_set.contains(op.capability)) {
      grants.insert(op.capability);
    }
  }
  return grants;
}

bool BindingAccepted(const ApplicationBinding& binding, const Call& call, WallTime now,
                     uint64_t grant_version, const std::array<uint8_t, 32>& grant_hash) {
  if (!call.deadline.empty() || AllZero(binding.attachment_id)) return false;
  if (binding.grant_version == 0 || binding.grant_version != grant_version) return false;
  if (AllZero(binding.effective_grant_hash) || AllZero(grant_hash) ||
      !base::ConstantTimeEqual(binding.effective_grant_hash, grant_hash)) {
    return false;
  }
  if (AllZero(binding.boot_generation) || AllZero(binding.channel_slot_id)) return false;
  if (binding.channel_generation < 1 || binding.channel_generation > kMaxChannelGeneration) {
    return false;
  }
  if (AllZero(binding.canonical_request_digest) || binding.deadline_at == WallTime()) return false;
  const std::string& kind = binding.deadline_kind;
  if (kind != "accept_by" && kind != "execute_by" && kind != "controller_wait_until") return false;
  if (binding.expired_start_retry_only && (call.operation != "mobile_companion_start" ||
                                           kind != "accept_by" || binding.deadline_at > now)) {
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<Service>> NewServiceWithClock(
    std::string endpoint_type, std::string endpoint_id, std::string session_id, WallTime expires_at,
    int64_t grant_version, uint64_t sequence_base, std::vector<std::string> categories,
    std::shared_ptr<Caller> caller, SessionClock clock) {
  return newServiceWithClock(ServiceSetup{.endpoint_type = std::move(endpoint_type),
                                          .endpoint_id = std::move(endpoint_id),
                                          .session_id = std::move(session_id),
                                          .expires_at = expires_at,
                                          .grant_version = grant_version,
                                          .sequence_base = sequence_base,
                                          .categories = std::move(categories),
                                          .caller = std::move(caller),
                                          .clock = std::move(clock)});
}

base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceSetup setup,
                                                           ServiceEnvironment environment) {
  if (!setup.clock) return base::Fail("authenticated session time reference required");
  const WallTime constructed = setup.clock();
  const std::string& type = setup.endpoint_type;
  if (!setup.caller || (type != "companion" && type != "mobile" && type != "hybrid") ||
      setup.endpoint_id.empty() || setup.session_id.empty() || constructed == WallTime() ||
      setup.expires_at <= constructed || setup.grant_version <= 0) {
    return base::Fail("bounded authenticated Mobile or Companion session required");
  }
  TW_ASSIGN_OR_RETURN(agentapi::Registry registry, agentapi::Load());
  return std::shared_ptr<Service>(
      new Service(std::move(setup), std::move(environment), std::move(registry), constructed));
}

Service::Service(ServiceSetup setup, ServiceEnvironment environment, agentapi::Registry registry,
                 WallTime constructed)
    : registry_(std::move(registry)),
      caller_(std::move(setup.caller)),
      endpoint_type_(std::move(setup.endpoint_type)),
      endpoint_id_(std::move(setup.endpoint_id)),
      session_id_(std::move(setup.session_id)),
      expires_at_(setup.expires_at),
      grant_version_(setup.grant_version),
      effective_grant_hash_(setup.effective_grant_hash),
      grants_(ComputeGrants(registry_, setup.categories)),
      interceptor_(std::move(setup.interceptor)),
      clock_(std::move(setup.clock)),
      environment_(std::move(environment)),
      last_observed_at_(constructed),
      sequence_(setup.sequence_base),
      call_bounds_(std::make_unique<CallBounds>(environment_.continuous_clock)) {}

Service::~Service() = default;

std::chrono::nanoseconds Service::Remaining() const {
  const WallTime now = clock_ ? clock_() : WallTime();
  if (now == WallTime()) return nanoseconds(0);
  return std::max(nanoseconds(0), expires_at_ - now);
}

uint64_t Service::GrantVersion() const {
  return grant_version_ < 0 ? 0 : static_cast<uint64_t>(grant_version_);
}

base::Status Service::ValidateOperationArguments(std::string_view operation,
                                                 std::string_view arguments) const {
  return registry_.ValidateArguments(operation, arguments);
}

bool Service::grantedCapability(const agentapi::Operation& operation) const {
  return grants_.contains(operation.capability);
}

std::optional<std::map<std::string, bool>> Service::grantedMap() const {
  std::map<std::string, bool> granted;
  for (const std::string& capability : grants_) granted.emplace(capability, true);
  return granted;
}

std::pair<agentapi::Operation, bool> Service::OperationPolicy(std::string_view operation,
                                                              WallTime at) const {
  if (at == WallTime() || at >= expires_at_) return {agentapi::Operation{}, false};
  std::optional<agentapi::Operation> found = registry_.FindOperation(operation);
  if (!found) return {agentapi::Operation{}, false};
  const bool granted = grantedCapability(*found);
  return {std::move(*found), granted};
}

std::pair<linkapi::OperationRegistryBinding, bool> Service::OperationRegistryBinding(
    std::string_view operation, WallTime at) const {
  auto [op, granted] = OperationPolicy(operation, at);
  if (!granted || registry_.registry_version <= 0) return {{}, false};
  for (const agentapi::Catalog& catalog : registry_.catalogs) {
    if (catalog.id != op.catalog) continue;
    return {linkapi::OperationRegistryBinding{
                .endpoint = catalog.endpoint,
                .registry_version = static_cast<uint64_t>(registry_.registry_version),
                .registry_digest = agentapi::RegistryDigest()},
            true};
  }
  return {{}, false};
}

base::Result<agentapi::CatalogDocument> Service::Catalog(std::string_view catalog) const {
  return registry_.CatalogDocumentFor(catalog, endpoint_type_, grantedMap());
}

base::Result<agentapi::Discovery> Service::Discovery() {
  TW_ASSIGN_OR_RETURN(
      agentapi::Discovery discovery,
      registry_.DiscoveryFor(endpoint_type_, endpoint_id_, session_id_,
                             FormatTimeSeconds(expires_at_), grant_version_, grantedMap()));
  const Result finalised = FinalizeResult("", Result{.state = std::string(kStateCompleted)});
  discovery.context_delta.text = WriteContextDelta(*finalised.context);
  return discovery;
}

base::Result<CallDeadline> Service::callDeadline(const linkapi::Call& call, WallTime now) const {
  if (call.application_binding) {
    const ApplicationBinding& binding = *call.application_binding;
    if (!BindingAccepted(binding, call, now, GrantVersion(), effective_grant_hash_)) {
      return base::Fail("authoritative Link application binding rejected");
    }
    return CallDeadline{.at = binding.deadline_at, .explicit_deadline = binding.explicit_deadline};
  }
  if (call.deadline.empty()) return CallDeadline{.at = now + kDefaultDeadline};
  std::optional<WallTime> at = ParseTime(call.deadline);
  if (!at || *at > now + kMaxDeadline) {
    return base::Fail("deadline must be a valid time no more than five minutes ahead");
  }
  return CallDeadline{.at = *at, .explicit_deadline = true};
}

base::Result<std::unique_ptr<ResponseDeliveryCommit>> Service::PrepareResponseDelivery(
    const base::Context& ctx, const linkapi::Call& call, std::string_view response) {
  auto* preparer = dynamic_cast<ResponseDeliveryPreparer*>(interceptor_.get());
  if (preparer == nullptr) return std::unique_ptr<ResponseDeliveryCommit>();
  return preparer->PrepareResponseDelivery(ctx, call, response);
}

void Service::ChannelClosed(const ApplicationBinding& binding) {
  if (auto* observer = dynamic_cast<ChannelLifecycleObserver*>(interceptor_.get())) {
    observer->ChannelClosed(binding);
  }
}

}  // namespace linkapi
