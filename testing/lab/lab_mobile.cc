#include "testing/lab/lab_mobile.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/job_runner.h"
#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/embedded_texts.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "companion-e2ee/lanlink/discovery.h"
#include "companion-e2ee/lanlink/rendezvous.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "testing/companion/program/lab_release.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/lab/lab_children.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/trust/lab_deployment.h"

namespace labservers {
namespace {

const cspfeature::Gate kPackageGate{.mode = cspfeature::kLocalPackageMutations};

base::Result<std::string> RandomHex(size_t bytes) {
  base::Bytes raw(bytes);
  if (!base::SystemRandom().Fill(raw)) return base::Fail("no random bytes for the test Mobile");
  return base::HexEncode(raw);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Mobile's binding registered at the Registry and its route published through the lab's
// relay. The Registry is reached as the link program reaches it, through a local package of the
// Mobile's own under `dir`, trusting the texts of the deployment in `deployment_dir` (those a
// link program of this deployment embeds, whichever ports it names).
base::Status Register(const trust::Deployment& d, const std::string& deployment_dir,
                      const std::string& dir, const cspidentity::Binding& binding,
                      base::ByteSpan secret_key) {
  std::string texts[6];
  const char* names[6] = {trust::kLabProfileFile,      trust::kLabBuildIDFile,
                          trust::kLabChannelFile,      trust::kLabManifestFile,
                          trust::kLabBundleUpdateFile, trust::kLabEndpointFile};
  for (int i = 0; i < 6; ++i) texts[i] = ReadText(deployment_dir + "/" + names[i]);
  const csplinkruntime::embeddedTexts view{texts[0], texts[1], texts[2],
                                           texts[3], texts[4], texts[5]};
  TW_ASSIGN_OR_RETURN(std::string passphrase, RandomHex(32));
  TW_RETURN_IF_ERROR(ownerfile::EnsureDirectory(dir));
  TW_ASSIGN_OR_RETURN(
      std::unique_ptr<csplinkruntime::LocalPackage> package,
      csplinkruntime::OpenLocalPackage(
          {.Gate = &kPackageGate, .Root = dir, .Passphrase = passphrase, .CreateVault = true}));
  TW_ASSIGN_OR_RETURN(base::Bytes profile, csplinkruntime::loadEmbeddedLinkProfileFrom(view));
  const csplinkruntime::productLinkRuntime runtime{.package = package.get(),
                                                   .profile = std::move(profile),
                                                   .role = std::string(csplinkruntime::kLinkRole),
                                                   .texts = &view};
  const base::Context ctx = base::Context::Background();
  auto registry = cspcarrier::RunBlocking(runtime.authenticatedDiscovery(ctx));
  base::Status published = [&]() -> base::Status {
    if (!registry) return base::Fail(registry.error());
    const cspregistryv2::Client& client = *registry->discovery->client().client();
    TW_ASSIGN_OR_RETURN(cspidentity::Binding registered,
                        cspcarrier::RunBlocking(companionregistry::RegisterCompanion(
                            ctx, client, binding, secret_key)));
    if (!registered.Equal(binding)) return base::Fail("the Registry registered another binding");
    TW_ASSIGN_OR_RETURN(auto route,
                        cspcarrier::RunBlocking(companionregistry::PublishTargetRoute(
                            ctx, client, binding, secret_key, d.channel, d.relay_endpoint)));
    (void)route;
    return base::Ok();
  }();
  registry = base::Fail("closed");
  TW_RETURN_IF_ERROR(package->Close());
  return published;
}

// A LAN route's descriptor may name an expiry at most ten minutes ahead; a route no controller
// took is prepared anew when half of its life has passed, so one read from its files has minutes
// left to run.
constexpr std::chrono::minutes kLANLifetime{9};
constexpr std::chrono::milliseconds kLANRenewal{kLANLifetime / 2};
constexpr std::chrono::seconds kLANStopBound{30};

// One prepared LAN route for one controller, as a Mobile hands it to the operator's machine: a
// LAN rendezvous on loopback where the Mobile waits by the route's handle, a discovery responder
// that names the rendezvous only to queries under the route's key, and the descriptor and the key
// as owner-only files in a directory of the route's own. Declared so that the endpoint goes
// before the rendezvous it waits at.
struct LANRoute {
  std::string dir;
  std::unique_ptr<lanlink::Rendezvous> rendezvous;
  std::unique_ptr<lanlink::DiscoveryServer> discovery;
  std::unique_ptr<linkendpoint::Endpoint> endpoint;

  ~LANRoute() {
    endpoint.reset();
    if (discovery) (void)discovery->Close();
    if (rendezvous) (void)rendezvous->Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

base::Result<std::unique_ptr<LANRoute>> PrepareLANRoute(linkendpoint::Config c, std::string dir) {
  auto route = std::make_unique<LANRoute>();
  TW_RETURN_IF_ERROR(ownerfile::EnsureDirectory(dir));
  route->dir = std::move(dir);
  TW_ASSIGN_OR_RETURN(route->rendezvous, lanlink::StartRendezvous("", false, {}));
  TW_ASSIGN_OR_RETURN(std::string key, RandomHex(32));
  TW_ASSIGN_OR_RETURN(std::string handle, RandomHex(32));
  c.relay = route->rendezvous->Addr();
  c.by_route_handle = true;
  c.route_handle = "route-" + handle;
  c.route_mode = "lan";
  // The rendezvous answers with the plain "OK" of a relay without a release of its own.
  c.admission = {};
  c.lifetime_ms = std::chrono::milliseconds(kLANLifetime).count();
  TW_ASSIGN_OR_RETURN(route->endpoint, linkendpoint::Endpoint::Start(c));
  TW_ASSIGN_OR_RETURN(route->discovery,
                      lanlink::StartDiscovery(
                          {.BindAddress = "127.0.0.1:0",
                           .AuthenticationKey = base::SecureBytes(key.begin(), key.end()),
                           .Descriptor = {.version = 1,
                                          .endpoint_type = c.endpoint_type,
                                          .endpoint_id = c.endpoint_id,
                                          .session_id = c.session_id,
                                          .route_handle = c.route_handle,
                                          .relay_address = c.relay,
                                          .expires_at_ms = route->endpoint->ExpiresAtUnixMS()}}));
  TW_RETURN_IF_ERROR(ownerfile::WriteExclusive(route->dir + "/descriptor.json",
                                               base::AsBytes(route->endpoint->DescriptorJSON())));
  TW_RETURN_IF_ERROR(ownerfile::WriteExclusive(route->dir + "/lan.key", base::AsBytes(key)));
  base::Wipe(key);
  return route;
}

}  // namespace

struct LabMobile::State {
  linkendpoint::Config config;
  std::string password_file;
  base::Context running;
  base::CancelFunc stop;
  std::thread waiter;
  std::unique_ptr<linkendpoint::Endpoint> endpoint;
  int sessions = 0;
  std::string dir;  // the servers' directory
  std::unique_ptr<LANRoute> lan;
  int lan_routes = 0;
  // Last, so that the LAN job is stopped before what it uses goes.
  base::JobRunner lan_waiter{base::Context::Background()};

  base::Result<std::unique_ptr<linkendpoint::Endpoint>> Next() {
    linkendpoint::Config c = config;
    c.session_id = "lab-mobile-" + std::to_string(++sessions);
    return linkendpoint::Endpoint::Start(std::move(c));
  }

  // The next LAN route, on a session of its own; says where its files and its discovery are.
  base::Status NextLANRoute() {
    lan.reset();
    linkendpoint::Config c = config;
    c.session_id = "lab-mobile-lan-" + std::to_string(++lan_routes);
    TW_ASSIGN_OR_RETURN(
        lan, PrepareLANRoute(std::move(c), dir + "/mobile-lan-" + std::to_string(lan_routes)));
    Say("tw-test-mobile: LAN route in " + lan->dir + " with discovery at " +
        lan->discovery->Addr());
    return base::Ok();
  }

  // One LAN controller at a time, each on a route of its own; a route no controller took is
  // prepared anew before it expires.
  void ServeLAN(const base::Context& ctx) {
    const std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
    while (true) {
      auto [renewal, cancel] = continuous::WithTimeout(*clock, ctx, kLANRenewal);
      const bool ended = lan->endpoint->WaitEndedOrDone(renewal);
      cancel();
      if (ctx.Done()) return;
      if (ended) {
        base::Status why = lan->endpoint->WaitEnded();
        Say("tw-test-mobile: LAN session ended: " +
            (why ? std::string("ok") : why.error().Message()));
      }
      if (base::Status next = NextLANRoute(); !next) {
        Say("tw-test-mobile: no new LAN route: " + next.error().Message());
        return;
      }
    }
  }

  // One controller at a time, each on a registration of its own.
  void Serve() {
    while (true) {
      const bool ended = endpoint->WaitEndedOrDone(running);
      if (!ended) return;
      Say("tw-test-mobile: session ended: " + [&] {
        base::Status why = endpoint->WaitEnded();
        return why ? std::string("ok") : why.error().Message();
      }());
      endpoint.reset();
      auto next = Next();
      if (!next) {
        Say("tw-test-mobile: no new registration at the relay: " + next.error().Message());
        return;
      }
      endpoint = std::move(*next);
      Say("tw-test-mobile: waiting at the relay");
    }
  }
};

LabMobile::LabMobile(std::unique_ptr<State> state) : state_(std::move(state)) {}

LabMobile::~LabMobile() {
  state_->stop();
  if (state_->waiter.joinable()) state_->waiter.join();
  (void)state_->lan_waiter.Stop(kLANStopBound);
  state_->lan.reset();
  state_->endpoint.reset();
}

const std::string& LabMobile::PasswordFile() const { return state_->password_file; }

base::Result<std::unique_ptr<LabMobile>> LabMobile::Start(const trust::Deployment& d,
                                                          const std::string& deployment_dir,
                                                          const std::string& dir,
                                                          uint16_t relay_port) {
  const trust::TestKey key = trust::KeyFor(trust::kLabSeed, "tw-test-mobile");
  TW_ASSIGN_OR_RETURN(primitives::Ed25519KeyPair pair,
                      primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32)));
  const base::ByteSpan secret_key(pair.secret_key.data(), 64);
  TW_ASSIGN_OR_RETURN(cspidentity::PublicID id, cspidentity::ParsePublicID(kMobileComputerID));
  TW_ASSIGN_OR_RETURN(
      cspidentity::Binding binding,
      cspidentity::NewBinding(d.companion.Realm, cspidentity::kKindMobile, id, "Test Mobile",
                              key.public_key, 1,
                              std::chrono::system_clock::time_point(
                                  std::chrono::milliseconds(d.now_ms - trust::kDayMS))));
  TW_RETURN_IF_ERROR(Register(d, deployment_dir, dir + "/mobile", binding, secret_key));
  Say("tw-test-mobile: registered its binding at the Registry and published its route through "
      "the relay 127.0.0.1:" +
      std::to_string(relay_port));

  auto state = std::make_unique<State>();
  TW_ASSIGN_OR_RETURN(std::string password, RandomHex(12));
  TW_ASSIGN_OR_RETURN(state->password_file,
                      ownerfile::WriteExclusive(dir + "/mobile-password", base::AsBytes(password)));
  linkendpoint::Config& c = state->config;
  c.relay = "127.0.0.1:" + std::to_string(relay_port);
  c.endpoint_type = cspidentity::kKindMobile;
  c.endpoint_id = binding.FingerprintText();
  c.computer_id = std::string(kMobileComputerID);
  c.offer_version = 2;
  c.categories = {"mobile.status", "session"};
  c.product_release = base::Base64UrlEncode(labcompanion::LabReleaseEnvelope("tw-mobile"));
  TW_ASSIGN_OR_RETURN(c.admission, labcompanion::LabAdmission("tw-mobile"));
  c.password = password;
  std::tie(state->running, state->stop) = base::Context::WithCancel(base::Context::Background());
  TW_ASSIGN_OR_RETURN(state->endpoint, state->Next());
  Say("tw-test-mobile: waiting at the relay");
  state->dir = dir;
  TW_RETURN_IF_ERROR(state->NextLANRoute());
  State* raw = state.get();
  TW_RETURN_IF_ERROR(
      state->lan_waiter.Start([raw](const base::Context& ctx) { raw->ServeLAN(ctx); }));
  state->waiter = std::thread([raw] { raw->Serve(); });
  return std::unique_ptr<LabMobile>(new LabMobile(std::move(state)));
}

}  // namespace labservers
