#include "companion-e2ee/linkruntime/session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <utility>

#include "base/job_runner.h"
#include "base/timestamp.h"
#include "companion-e2ee/e2ee/binding.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/framedrelay/forwarder.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace linkruntime {
namespace {

using cspcarrier::Task;
namespace asio = boost::asio;

inline const base::Error& ErrSessionInterrupted = base::Sentinel("link session loop interrupted");

constexpr std::chrono::seconds kResolveBudget{10};
constexpr std::chrono::milliseconds kFirstResolveWait{150};
constexpr std::chrono::milliseconds kLastResolveWait{1500};
constexpr std::chrono::seconds kDrainBound{5};

// The one event loop of a session: the relay connection, its keepalive and its reply pump run on
// it; the connect functions hand it their coroutines and wait for them.
class IoLoop {
 public:
  IoLoop() : guard_(asio::make_work_guard(io_)), runner_(base::Context::Background()) {
    (void)runner_.Start([this](const base::Context&) { io_.run(); });
  }
  // Lets the connection's tasks see their end first, so that nothing of theirs is left for the
  // loop's destruction; a loop that does not run dry within the bound is stopped.
  ~IoLoop() {
    guard_.reset();
    if (!runner_.Stop(kDrainBound)) io_.stop();
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  template <typename T>
  base::Result<T> Run(Task<base::Result<T>> task) {
    try {
      return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    } catch (const std::exception&) {
      return base::Fail(ErrSessionInterrupted);
    }
  }

  // Closes and destroys `conn` on the loop, where its socket lives.
  void Dispose(framedrelay::ConnectionPtr conn) {
    if (!conn) return;
    (void)Run([](framedrelay::ConnectionPtr owned) -> Task<base::Result<bool>> {
      owned->Close();
      owned.reset();
      co_return true;
    }(std::move(conn)));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Last, so that the loop's thread is joined before the loop goes.
  base::JobRunner runner_;
};

bool AdmissionSet(const cspproductadmission::Admission& admission) {
  return !admission.local.Product().empty();
}

base::Status CheckPassword(base::ByteSpan password) {
  if (password.size() < 8 || password.size() > 1024) return base::Fail(ErrBoundedOPAQUEPassword);
  return base::Ok();
}

int64_t TimestampMS(const base::Timestamp& t) { return t.seconds * 1000 + t.nanoseconds / 1000000; }

std::string FormatUnixMS(int64_t ms) {
  const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int64_t rest = ms - seconds * 1000;
  return base::FormatTimestamp(base::Timestamp{seconds, static_cast<int32_t>(rest * 1000000), 0});
}

// What the offer must match: the expected binding, the endpoint ID when one is expected, and for
// a descriptor connection the descriptor itself.
struct Expectation {
  e2ee::OfferBinding binding;
  std::string endpoint_id;
  const Descriptor* descriptor = nullptr;
};

base::Status CheckOffer(const e2ee::Offer& offer, const Expectation& expected) {
  const e2ee::OfferBinding& want = expected.binding;
  if (offer.EndpointType != want.EndpointType || offer.Locator != want.Locator ||
      offer.RelayRealmDigest != want.RelayRealmDigest || offer.RouteBinding != want.RouteBinding ||
      (!expected.endpoint_id.empty() && offer.EndpointID != expected.endpoint_id) ||
      offer.CompanionKeyID.empty() || offer.CompanionKeyID != offer.EndpointID) {
    return base::Fail(ErrBindingMismatch);
  }
  if (offer.EndpointType == e2ee::kEndpointMobile &&
      (offer.Version != 2 || offer.Profile != e2ee::kOfferProfileV2 ||
       offer.Suite != e2ee::kSuiteV2)) {
    return base::Fail(ErrMobileProfile);
  }
  if (const Descriptor* d = expected.descriptor) {
    const auto expires = base::ParseTimestamp(d->expires_at);
    if (offer.EndpointID != d->endpoint_id || offer.SessionID != d->session_id ||
        offer.PasswordGeneration != d->password_generation || !expires ||
        offer.ExpiresAtUnixMS > TimestampMS(*expires)) {
      return base::Fail(ErrBindingMismatch);
    }
  }
  return base::Ok();
}

struct Handshaken {
  e2ee::Offer offer;
  std::unique_ptr<e2ee::Channel> channel;
};

// Offer, ClientHello, ServerHello, ClientFinish on `conn`; the handshake state is wiped on every
// way out by its owner's destructor.
Task<base::Result<Handshaken>> RunHandshake(base::Context ctx, framedrelay::Connection* conn,
                                            Expectation expected, base::ByteSpan password,
                                            const cspproductadmission::Admission* admission,
                                            ConnectEnvironment environment) {
  e2ee::Offer offer;
  if (auto read = co_await conn->Read(ctx, framedrelay::kKindOffer, &offer); !read) {
    co_return base::Fail(read.error());
  }
  if (auto checked = CheckOffer(offer, expected); !checked) co_return base::Fail(checked.error());
  std::string release;
  if (AdmissionSet(*admission)) {
    if (auto verified = admission->VerifyRemote(offer.ProductRelease, "tw-" + offer.EndpointType);
        !verified) {
      co_return base::Fail(verified.error());
    }
    release = admission->Envelope();
  }
  const e2ee::Identities identities = e2ee::DeriveIdentities(offer.SessionID, offer.CompanionKeyID);
  auto start = e2ee::StartClientWithProductRelease(password, release, environment.random, offer,
                                                   environment.handshake);
  if (!start) co_return base::Fail(start.error());
  const e2ee::ClientHello hello{start->ClientNonce, start->KE1, start->ProductRelease};
  if (auto written = co_await conn->Write(ctx, framedrelay::kKindClientHello, hello); !written) {
    co_return base::Fail(written.error());
  }
  e2ee::ServerHello server;
  if (auto read = co_await conn->Read(ctx, framedrelay::kKindServerHello, &server); !read) {
    co_return base::Fail(read.error());
  }
  auto finished = start->Handshake->Finish(server.KE2, identities.Client, identities.Server);
  if (!finished) co_return base::Fail(finished.error());
  const e2ee::ClientFinish finish{finished->KE3};
  if (auto written = co_await conn->Write(ctx, framedrelay::kKindClientFinish, finish); !written) {
    co_return base::Fail(written.error());
  }
  co_return Handshaken{std::move(offer), std::move(finished->SecureChannel)};
}

}  // namespace

std::string projectionEndpointType(std::string_view endpoint_type,
                                   const std::vector<std::string>& categories) {
  if (endpoint_type != e2ee::kEndpointMobile) return std::string(endpoint_type);
  static constexpr std::string_view kCompanionCategories[] = {
      "exec", "files", "system", "desktop", "transfer", "privilege", "processes"};
  for (const std::string& category : categories) {
    if (std::ranges::find(kCompanionCategories, category) != std::end(kCompanionCategories)) {
      return "hybrid";
    }
  }
  return std::string(endpoint_type);
}

// What a session owns besides its public values, in the order Close ends them.
struct Session::Parts {
  std::unique_ptr<IoLoop> loop;
  std::shared_ptr<e2ee::RelayForwarder> forwarder;
  std::shared_ptr<SessionClock> clock;
  // What the relay connection may still read, such as a carrier's clock.
  std::shared_ptr<void> keep;
  std::mutex mu;
  bool closed = false;
  // Last: its watcher waits for the forwarder's end and closes the session clock.
  std::unique_ptr<base::JobRunner> watcher;
};

Session::Session(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Session::~Session() {
  Close();
  parts_->watcher.reset();
  if (parts_->forwarder) parts_->forwarder.reset();
  service_.reset();
  endpoint_.reset();
  parts_->loop.reset();
}

void Session::Close() {
  {
    std::lock_guard lock(parts_->mu);
    if (parts_->closed) return;
    parts_->closed = true;
  }
  if (endpoint_) endpoint_->Close();
  if (parts_->forwarder) parts_->forwarder->Close();
  if (parts_->clock) parts_->clock->Close();
}

base::Context Session::Done() const {
  if (!parts_->forwarder) {
    auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    return ended;
  }
  return parts_->forwarder->Ended();
}

base::Status Session::Err() const {
  if (!parts_->forwarder) return base::Fail(ErrTransport);
  if (auto err = parts_->forwarder->Err()) return base::Fail(*err);
  return base::Ok();
}

// Dials, runs the handshake and builds the session; every failure from the dial on closes what
// was built so far.
struct SessionBuilder {
  const base::Context& ctx;
  base::ByteSpan password;
  const cspproductadmission::Admission& admission;
  const ConnectEnvironment& environment;
  std::shared_ptr<SessionClock> clock;
  std::shared_ptr<void> keep = nullptr;

  base::Result<std::unique_ptr<Session>> Build(std::unique_ptr<IoLoop> loop,
                                               framedrelay::ConnectionPtr conn,
                                               Expectation expected, Descriptor descriptor) {
    auto shaken =
        loop->Run(RunHandshake(ctx, conn.get(), expected, password, &admission, environment));
    if (!shaken) {
      loop->Dispose(std::move(conn));
      return base::Fail(shaken.error());
    }
    if (expected.descriptor == nullptr) {
      descriptor.endpoint_id = shaken->offer.EndpointID;
      descriptor.session_id = shaken->offer.SessionID;
      descriptor.password_generation = shaken->offer.PasswordGeneration;
      descriptor.expires_at = FormatUnixMS(shaken->offer.ExpiresAtUnixMS);
    }
    auto code = shaken->channel->ComparisonCode();
    if (!code) {
      loop->Dispose(std::move(conn));
      return base::Fail(code.error());
    }
    const std::shared_ptr<continuous::Clock> steady = environment.handshake.Clocks.continuous;
    continuous::WallClock* wall = environment.handshake.Clocks.wall;
    auto forwarder = framedrelay::NewForwarder<e2ee::Frame>(std::move(conn), steady);
    if (!forwarder) return base::Fail(forwarder.error());

    auto parts = std::make_unique<Session::Parts>();
    parts->loop = std::move(loop);
    parts->forwarder = *forwarder;
    parts->clock = clock;
    parts->keep = keep;
    std::unique_ptr<Session> session(new Session(std::move(parts)));
    session->descriptor_ = std::move(descriptor);
    session->comparison_code_ = *code;
    if (clock) {
      session->request_clock_ = [session_clock = clock] { return session_clock->Now(); };
    } else {
      session->request_clock_ = [wall] { return wall->Now(); };
    }
    session->endpoint_ = std::make_shared<e2ee::AgentEndpoint>(
        std::move(shaken->channel), std::make_shared<e2ee::RelayExchanger>(*forwarder),
        session->request_clock_, steady);
    if (auto built = finish(*session, shaken->offer); !built) {
      session->Close();
      return base::Fail(built.error());
    }
    return session;
  }

  // The session's end, its Link API service and the session clock's watcher.
  base::Status finish(Session& session, const e2ee::Offer& offer) {
    continuous::WallTime end = session.endpoint_->channel().ExpiresAt();
    if (end == continuous::WallTime()) return base::Fail(ErrSessionDeadline);
    if (clock) {
      const auto remaining = end - environment.handshake.Clocks.wall->Now();
      const continuous::WallTime now = clock->Now();
      if (remaining < std::chrono::nanoseconds(1) || now == continuous::WallTime()) {
        return base::Fail(ErrSessionTime);
      }
      end = now + remaining;
    }
    session.expires_at_ = end;
    const Descriptor& d = session.descriptor_;
    linkapi::ServiceSetup setup{
        .endpoint_type = projectionEndpointType(offer.EndpointType, offer.CapabilityCategories),
        .endpoint_id = d.endpoint_id,
        .session_id = d.session_id,
        .expires_at = end,
        .grant_version = d.grant_version,
        .sequence_base = offer.NativeSequenceBase,
        .categories = offer.CapabilityCategories,
        .caller = session.endpoint_,
        .clock = session.request_clock_,
        .interceptor = nullptr,
        .effective_grant_hash = {},
    };
    linkapi::ServiceEnvironment service_environment{
        .continuous_clock = environment.handshake.Clocks.continuous,
        .wall_clock = environment.handshake.Clocks.wall,
        .random = environment.random != nullptr ? environment.random : &base::SystemRandom(),
    };
    auto service = linkapi::newServiceWithClock(std::move(setup), service_environment);
    if (!service) return base::Fail(service.error());
    session.service_ = *service;
    if (clock) {
      session.parts_->watcher = std::make_unique<base::JobRunner>(base::Context::Background());
      (void)session.parts_->watcher->Start([ended = session.parts_->forwarder->Ended(),
                                            session_clock = clock](const base::Context&) {
        ended.Wait();
        session_clock->Close();
      });
    }
    return base::Ok();
  }
};

namespace {

base::Result<std::unique_ptr<Session>> ConnectDescriptor(
    const base::Context& ctx, const Descriptor& descriptor, base::ByteSpan password,
    const cspproductadmission::Admission& admission, bool present_admission,
    const ConnectEnvironment& environment) {
  if (auto valid = descriptor.Validate(environment.handshake.Clocks.wall->Now()); !valid) {
    return base::Fail(valid.error());
  }
  TW_RETURN_IF_ERROR(CheckPassword(password));
  auto loop = std::make_unique<IoLoop>();
  const cspproductadmission::Admission* presented =
      present_admission && AdmissionSet(admission) ? &admission : nullptr;
  auto conn = loop->Run(framedrelay::dial(ctx, descriptor.relay_address, "controller",
                                          descriptor.route_handle, "", 0, {}, presented));
  if (!conn) return base::Fail(conn.error());
  auto binding = e2ee::NewOfferBinding(descriptor.relay_address, descriptor.endpoint_type,
                                       descriptor.endpoint_id, descriptor.computer_id,
                                       descriptor.route_handle);
  if (!binding) {
    loop->Dispose(std::move(*conn));
    return base::Fail(binding.error());
  }
  SessionBuilder builder{ctx, password, admission, environment, nullptr};
  return builder.Build(std::move(loop), std::move(*conn),
                       Expectation{*binding, descriptor.endpoint_id, &descriptor}, descriptor);
}

// The route handle the relay knows the locator by, asked again after 150 ms, doubling to 1.5 s,
// within 10 s of the caller's context.
base::Result<std::string> ResolveWithRetry(const base::Context& ctx, IoLoop& loop,
                                           std::string_view realm, std::string_view locator,
                                           std::span<const framedrelay::Carrier> carriers,
                                           const cspproductadmission::Admission* admission,
                                           continuous::Clock& clock) {
  auto [budget, cancel] = continuous::WithTimeout(clock, ctx, kResolveBudget);
  std::chrono::milliseconds wait = kFirstResolveWait;
  base::Error last = framedrelay::ErrLocatorUnavailable;
  while (true) {
    auto handle = loop.Run(framedrelay::resolve(budget, realm, locator, carriers, admission));
    if (handle) {
      cancel();
      return handle;
    }
    last = handle.error();
    if (!budget.Done()) (void)clock.SleepFor(budget, wait);
    wait = std::min(wait * 2, kLastResolveWait);
    if (!budget.Done()) continue;
    cancel();
    if (ctx.Done() && !base::Is(*ctx.Err(), base::ErrDeadlineExceeded)) {
      return base::Fail(*ctx.Err());
    }
    return base::Fail(base::Wrap(kResolveTimedOut, last));
  }
}

// The carrier of a Mobile reached through the relay's WebSocket front: its clock is the session
// clock's.
class SessionWallClock final : public continuous::WallClock {
 public:
  explicit SessionWallClock(std::shared_ptr<SessionClock> clock) : clock_(std::move(clock)) {}
  continuous::WallTime Now() override { return clock_->Now(); }

 private:
  const std::shared_ptr<SessionClock> clock_;
};

base::Result<std::unique_ptr<Session>> ConnectByID(
    const base::Context& ctx, std::string_view relay_realm, std::string_view computer_id,
    std::string_view expected_endpoint_id, base::ByteSpan password,
    std::shared_ptr<SessionClock> clock, const cspproductadmission::Admission& admission,
    const framedrelay::Carrier* carrier, std::shared_ptr<void> keep,
    const ConnectEnvironment& environment) {
  if (!clock || clock->Now() == continuous::WallTime() || expected_endpoint_id.size() > 128 ||
      expected_endpoint_id.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail(ErrMobileRequestClock);
  }
  TW_RETURN_IF_ERROR(CheckPassword(password));
  TW_ASSIGN_OR_RETURN(const std::string normalized, e2ee::NormalizeComputerID(computer_id));
  TW_ASSIGN_OR_RETURN(const std::string locator,
                      e2ee::PublicLocator(relay_realm, e2ee::kEndpointMobile, normalized));
  const cspproductadmission::Admission* presented = AdmissionSet(admission) ? &admission : nullptr;
  std::span<const framedrelay::Carrier> carriers;
  if (carrier != nullptr) carriers = std::span(carrier, 1);
  auto loop = std::make_unique<IoLoop>();
  TW_ASSIGN_OR_RETURN(const std::string handle,
                      ResolveWithRetry(ctx, *loop, relay_realm, locator, carriers, presented,
                                       *environment.handshake.Clocks.continuous));
  auto conn = carrier != nullptr
                  ? loop->Run(framedrelay::DialWithCarrier(ctx, relay_realm, "controller", handle,
                                                           "", 0, presented, *carrier))
                  : loop->Run(framedrelay::dial(ctx, relay_realm, "controller", handle, "", 0, {},
                                                presented));
  if (!conn) return base::Fail(conn.error());
  auto realm_digest = e2ee::RelayRealmDigest(relay_realm);
  auto route_binding = e2ee::RouteBinding(handle);
  if (!realm_digest || !route_binding) {
    loop->Dispose(std::move(*conn));
    return base::Fail(!realm_digest ? realm_digest.error() : route_binding.error());
  }
  Descriptor descriptor;
  descriptor.version = 1;
  descriptor.profile = e2ee::kProfile;
  descriptor.endpoint_type = e2ee::kEndpointMobile;
  descriptor.computer_id = normalized;
  descriptor.relay_address = relay_realm;
  descriptor.route_handle = handle;
  descriptor.grant_version = 1;
  const e2ee::OfferBinding binding{std::string(e2ee::kEndpointMobile), "", locator, *realm_digest,
                                   *route_binding};
  SessionBuilder builder{ctx, password, admission, environment, std::move(clock), std::move(keep)};
  return builder.Build(std::move(loop), std::move(*conn),
                       Expectation{binding, std::string(expected_endpoint_id), nullptr},
                       std::move(descriptor));
}

}  // namespace

base::Result<std::unique_ptr<Session>> ConnectWithProductAdmission(
    const base::Context& ctx, const Descriptor& descriptor, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const ConnectEnvironment& environment) {
  return ConnectDescriptor(ctx, descriptor, password, admission, true, environment);
}

base::Result<std::unique_ptr<Session>> ConnectLANWithProductAdmission(
    const base::Context& ctx, const Descriptor& descriptor, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const ConnectEnvironment& environment) {
  return ConnectDescriptor(ctx, descriptor, password, admission, false, environment);
}

base::Result<std::unique_ptr<Session>> ConnectMobileWithClock(
    const base::Context& ctx, std::string_view relay_realm, std::string_view computer_id,
    std::string_view expected_endpoint_id, base::ByteSpan password,
    std::shared_ptr<SessionClock> clock, const cspproductadmission::Admission& admission,
    const ConnectEnvironment& environment) {
  return ConnectByID(ctx, relay_realm, computer_id, expected_endpoint_id, password,
                     std::move(clock), admission, nullptr, nullptr, environment);
}

base::Result<std::unique_ptr<Session>> ConnectMobileWithCarrier(
    const base::Context& ctx, std::string_view relay_realm, std::string_view computer_id,
    std::string_view expected_endpoint_id, base::ByteSpan password,
    std::shared_ptr<SessionClock> clock, const cspproductadmission::Admission& admission,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint,
    const ConnectEnvironment& environment) {
  if (!clock || endpoint.Carrier != "wss") return base::Fail(ErrMobileCarrier);
  // The carrier's clock lives as long as the session whose connection may read it.
  auto carrier_clock = std::make_shared<SessionWallClock>(clock);
  const framedrelay::Carrier carrier{endpoint, carrier_clock.get(),
                                     environment.handshake.Clocks.continuous};
  return ConnectByID(ctx, relay_realm, computer_id, expected_endpoint_id, password,
                     std::move(clock), admission, &carrier, carrier_clock, environment);
}

}  // namespace linkruntime
