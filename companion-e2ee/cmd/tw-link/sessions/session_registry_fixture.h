#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_FIXTURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_FIXTURE_H_

// A session registry over a fake launcher: every launched session's link ends when its lifetime
// does (as the connection engine ends it), on a stepped continuous clock and a fixed wall clock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace twlink {

struct RegistryFixture {
  struct Link {
    std::shared_ptr<guiSession> session;
    std::shared_ptr<sessionEnd> end;
    base::Subscription follow;
  };
  using Launch = std::function<base::Result<std::shared_ptr<guiSession>>(const base::Context&,
                                                                         const guiLaunchRequest&)>;

  RegistryFixture() {
    runtime = std::make_unique<linkRuntime>(linkRuntime::Settings{
        .launcher =
            [this](const base::Context& lifetime, const guiLaunchRequest& request) {
              Launch launch;
              {
                std::lock_guard lock(mu);
                ++launches;
                launch = next;
              }
              return launch ? launch(lifetime, request) : Session(lifetime, service());
            },
        .onConnected = [this](const std::shared_ptr<guiSession>& s,
                              const guiLaunchRequest&) { Record("connected " + s->ID()); },
        .onEnded = [this](const std::shared_ptr<guiSession>& s) { Record("ended " + s->ID()); },
        .onReaped = [this](
                        const std::shared_ptr<guiSession>& s,
                        const std::string& reason) { Record("reaped " + s->ID() + " " + reason); },
        .closeMedia = [this](guiSession& s) { Record("media closed " + s.ID()); },
        .selectedMediaCompanion =
            [this](guiSession& s) {
              std::lock_guard lock(mu);
              return s.ID() == media_session;
            },
        .clock = clock,
        .wall = &wall});
  }
  ~RegistryFixture() {
    runtime.reset();
    std::lock_guard lock(mu);
    links.clear();
  }

  // A fresh service for the next default launch.
  std::shared_ptr<canonicalService> service() {
    auto fake = std::make_shared<FakeBoundedService>();
    std::lock_guard lock(mu);
    services.push_back(fake);
    return fake;
  }

  // A session over `service` whose link ends with its lifetime unless `follow` is false.
  std::shared_ptr<guiSession> Session(const base::Context& lifetime,
                                      std::shared_ptr<canonicalService> over, std::string id = {},
                                      bool follow = true,
                                      std::function<void()> force_stop = nullptr) {
    auto end = std::make_shared<sessionEnd>();
    std::string local;
    {
      std::lock_guard lock(mu);
      local = id.empty() ? "local-" + std::to_string(++sessions) : id;
    }
    auto application =
        std::make_shared<linkApplicationSession>(linkIdentity{.SessionID = "mobile-" + local,
                                                              .Endpoint = "mobile:m-" + local,
                                                              .Transport = "opaque_via_mobile_v1",
                                                              .ExpiresAt = "2026-12-17T11:00:00Z"},
                                                 std::move(over), clock);
    auto session = std::make_shared<guiSession>(
        guiSessionStart{.fields = {.ID = local,
                                   .SessionID = "mobile-" + local,
                                   .Endpoint = "mobile:m-" + local,
                                   .ComputerID = "123456789",
                                   .Transport = "opaque_via_mobile_v1",
                                   .ExpiresAt = "2026-12-17T11:00:00Z"},
                        .StartedAt = wall.Now(),
                        .application = application,
                        .done = end,
                        .forceStop = std::move(force_stop)});
    Link link{.session = session, .end = end};
    if (follow) link.follow = lifetime.OnDone([end] { end->Deliver(base::Ok()); });
    std::lock_guard lock(mu);
    links.push_back(std::move(link));
    return session;
  }

  // Starts one session with the default launch and asserts that it registered.
  std::shared_ptr<guiSession> Start() {
    auto started = runtime->StartContext(base::Context(), {});
    return started ? *started : nullptr;
  }

  std::shared_ptr<sessionEnd> EndOf(const std::shared_ptr<guiSession>& session) {
    std::lock_guard lock(mu);
    for (const Link& l : links) {
      if (l.session == session) return l.end;
    }
    return nullptr;
  }
  std::shared_ptr<FakeBoundedService> ServiceOf(size_t index) {
    std::lock_guard lock(mu);
    return index < services.size() ? services[index] : nullptr;
  }

  void Record(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(7000);
  continuous::FakeWallClock wall{*linkapi::ParseTime("2026-12-17T09:30:00Z")};

  std::mutex mu;
  Launch next;
  std::string media_session;  // the session whose media the hook reports selected
  int launches = 0;
  int sessions = 0;
  std::vector<std::shared_ptr<FakeBoundedService>> services;
  std::vector<Link> links;
  std::vector<std::string> events;
  std::unique_ptr<linkRuntime> runtime;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_SESSION_REGISTRY_FIXTURE_H_
