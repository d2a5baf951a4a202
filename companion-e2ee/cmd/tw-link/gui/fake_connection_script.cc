#include "companion-e2ee/cmd/tw-link/gui/fake_connection_script.h"

#include <chrono>

#include "companion-e2ee/cmd/tw-link/gui/fake_companion_product_routes.h"
#include "companion-e2ee/cmd/tw-link/gui/fake_link_connect_routine.h"

namespace twlink {

namespace {

// Only a failing test waits this long.
constexpr std::chrono::minutes kGiveUp{1};

// Blocks until `ctx` ends or, once it has been handed over, `session` ends; whether the session
// ended.
bool waitForEnd(const base::Context& ctx, const std::shared_ptr<linkApplicationSession>& session) {
  if (!session) {
    ctx.Wait();
    return false;
  }
  auto [either, stop] = base::Context::WithCancel(ctx);
  base::Subscription ended = session->Done().OnDone(stop);
  either.Wait();
  stop();
  return session->Done().Done();
}

std::string text(base::ByteSpan bytes) { return std::string(base::AsText(bytes)); }

}  // namespace

void fakeConnections::Script(fakeConnectionScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

bool fakeConnections::WaitForRuns(size_t count) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kGiveUp, [&] { return runs_.size() >= count; });
}

bool fakeConnections::WaitHandedOver(size_t index) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kGiveUp,
                           [&] { return index < runs_.size() && runs_[index].handoverResult; });
}

bool fakeConnections::WaitReturned(size_t index) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kGiveUp,
                           [&] { return index < runs_.size() && runs_[index].returned; });
}

std::vector<fakeConnectionRun> fakeConnections::Runs() {
  std::lock_guard lock(mu_);
  return runs_;
}

void fakeConnections::update(size_t index, const std::function<void(fakeConnectionRun&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(runs_[index]);
  }
  changed_.notify_all();
}

base::Status fakeConnections::run(const base::Context& ctx, fakeConnectionRun seen,
                                  const linkSessionCallback& on_session,
                                  const std::function<bool()>& wiped) {
  size_t index = 0;
  fakeConnectionScript script;
  {
    std::lock_guard lock(mu_);
    index = runs_.size();
    runs_.push_back(std::move(seen));
    script = script_;
  }
  changed_.notify_all();
  base::Status result = base::Ok();
  if (script.failure) {
    result = base::Fail(*script.failure);
  } else if (script.succeed) {
    result = base::Ok();
  } else if (script.session || script.handOver) {
    base::Status handed = on_session(script.session);
    const bool zero = wiped();
    update(index, [&](fakeConnectionRun& run) {
      run.handoverResult = handed;
      run.wipedAfterHandover = zero;
    });
    if (!handed) {
      result = handed;
    } else if (!waitForEnd(ctx, script.session)) {
      result = base::Fail(*ctx.Err());
    }
  } else {
    ctx.Wait();
    result = base::Fail(*ctx.Err());
  }
  update(index, [&](fakeConnectionRun& run) { run.returned = result; });
  return result;
}

base::Status FakeLinkConnectRoutine::connectWithContextManaged(
    const base::Context& ctx, const std::vector<std::string>& args, base::Reader& in, base::Writer&,
    linkDiagnostics* diagnostics, const linkSessionCallback& on_session,
    const std::vector<linkInvitationCheck>& checks) {
  fakeConnectionRun seen{.args = args, .diagnostics = diagnostics, .checks = checks.size()};
  uint8_t buffer[256];
  for (;;) {
    base::IoResult got = in.Read(buffer);
    seen.input.append(text(base::ByteSpan(buffer, static_cast<size_t>(got.count))));
    if (got.err || got.count == 0) break;
  }
  auto* secret = dynamic_cast<secretInput*>(&in);
  return run(ctx, std::move(seen), on_session,
             [secret] { return secret && base::AllZero(secret->held()); });
}

std::vector<FakeCompanionProductRoutes::Seen> FakeCompanionProductRoutes::Routes() {
  std::lock_guard lock(mu_);
  return seen_;
}

base::Status FakeCompanionProductRoutes::connect(
    const base::Context& ctx, std::string route,
    const twlinkproducts::productRouteRequest& request) {
  {
    std::lock_guard lock(mu_);
    seen_.push_back({.route = std::move(route),
                     .address = request.address,
                     .computerID = request.computerID,
                     .accessCode = text(request.accessCode),
                     .passphrase = text(request.passphrase),
                     .agentDisplayName = request.agentDisplayName,
                     .compare = static_cast<bool>(request.compare),
                     .recovery = static_cast<bool>(request.recovery),
                     .checks = request.invitationChecks.size()});
  }
  return run(ctx, {}, request.onSession, [&request] {
    return base::AllZero(request.accessCode) && base::AllZero(request.passphrase);
  });
}

base::Status FakeCompanionProductRoutes::connectProductByLAN(
    const base::Context& ctx, const twlinkproducts::productRouteRequest& request) {
  return connect(ctx, "lan", request);
}
base::Status FakeCompanionProductRoutes::connectProductByInvitation(
    const base::Context& ctx, const twlinkproducts::productRouteRequest& request) {
  return connect(ctx, "invitation", request);
}
base::Status FakeCompanionProductRoutes::connectProductByAccess(
    const base::Context& ctx, const twlinkproducts::productRouteRequest& request) {
  return connect(ctx, "access", request);
}

}  // namespace twlink
