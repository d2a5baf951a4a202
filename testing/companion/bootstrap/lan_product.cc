#include "testing/companion/bootstrap/lan_product.h"

#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/io.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "base/timestamp.h"
#include "companion-e2ee/cspwire/label.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"

namespace companionbootstrap {
namespace {

constexpr uint64_t kSessionHourMS = 3600000;

std::string Rfc3339(uint64_t ms) {
  return base::FormatTimestamp(base::Timestamp{.seconds = int64_t(ms / 1000)});
}

// The session a Login fixed, named as the Companion's supervisor names it.
std::string SessionOf(const companionlogin::CompanionLogin& login) {
  const auto supervisor = primitives::Sha256(
      cspwire::LabeledInput("TW supervisor login channel id v1", login.Keys().ChannelID));
  return "link-" + base::Base64UrlEncode(base::ByteSpan(supervisor).first(16));
}

}  // namespace

LanProductSide::LanProductSide(LanProduct options, companion::CompanionIdentity identity)
    : options_(std::move(options)),
      identity_(std::move(identity)),
      join_(identity_, base::SystemRandom()),
      login_(identity_, base::SystemRandom()) {}

void LanProductSide::Update(const std::function<void(Companion::ProductSide&)>& change) {
  std::lock_guard lock(mu_);
  change(side_);
  cv_.notify_all();
}

base::Result<Companion::ProductSide> LanProductSide::Wait(
    const std::function<bool(const Companion::ProductSide&)>& ready) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWaitBound, [&] { return ready(side_); })) {
    return base::Fail(ErrTimedOut);
  }
  return side_;
}

base::Status LanProductSide::ServeJoin(int fd, const base::Context& ctx, uint64_t now_ms) {
  base::FdReader reader(fd, ctx);
  base::FdWriter writer(fd);
  base::Status served = [&]() -> base::Status {
    std::lock_guard lock(serving_);
    auto join = join_.BeginJoin({.now_ms = now_ms});
    TW_RETURN_IF_ERROR(companion::ServeJoin(*join, reader, writer));
    auto enrollment =
        login_.BeginEnrollment(companionlogin::JoinContextOf(*join), {.now_ms = now_ms});
    return companionlogin::ServeEnrollment(*join, *enrollment, reader, writer);
  }();
  Update([&](Companion::ProductSide& side) { side.enrolled = served; });
  return served;
}

base::Status LanProductSide::ServeLogin(int fd, const base::Context& ctx, uint64_t now_ms) {
  base::FdReader reader(fd, ctx);
  base::FdWriter writer(fd);
  std::unique_ptr<companionlogin::CompanionLogin> login;
  base::Status served = base::Ok();
  {
    std::lock_guard lock(serving_);
    companionlogin::LoginOptions options;
    options.now_ms = now_ms;
    if (logins_begun_++ < options_.recovery_unavailable_logins) {
      options.recovery_unavailable = true;
      options.status2 = companionanswers::DirectRetry();
    }
    companionanswers::AdoptedApplication adopted;
    adopted.companion_binding = companionanswers::CompanionBindingRecord(
        identity_, login_.PublicKey(), login_.Fingerprint());
    adopted.boot_generation = identity_.BootGeneration;
    adopted.endpoint_id = "companion:" + identity_.PublicID;
    options.adopt = companionanswers::Adopt(std::move(adopted));
    login = login_.BeginLogin(std::move(options));
    served = companionlogin::ServeLogin(*login, reader, writer);
  }
  const bool committed = served && login->Done();
  Update([&](Companion::ProductSide& side) {
    ++side.logins;
    side.application_started = committed;
  });
  if (!committed) return served;

  companionapp::ApplicationOptions app;
  app.discovery.endpoint_type = "companion";
  app.discovery.endpoint_id = "companion:" + identity_.PublicID;
  app.discovery.session_id = SessionOf(*login);
  app.discovery.expires_at = Rfc3339(now_ms + kSessionHourMS);
  app.discovery.grant_version = 1;
  if (options_.edit_discovery) options_.edit_discovery(app.discovery);
  companionapp::ApplicationCompanion end(*login->Channel(), fd, std::move(app));
  base::Status ended = end.Serve();
  Update([&](Companion::ProductSide& side) { side.application = ended; });
  return ended;
}

}  // namespace companionbootstrap
