#include "testing/lab/lab_mobile.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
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

}  // namespace

struct LabMobile::State {
  linkendpoint::Config config;
  std::string password_file;
  base::Context running;
  base::CancelFunc stop;
  std::thread waiter;
  std::unique_ptr<linkendpoint::Endpoint> endpoint;
  int sessions = 0;

  base::Result<std::unique_ptr<linkendpoint::Endpoint>> Next() {
    linkendpoint::Config c = config;
    c.session_id = "lab-mobile-" + std::to_string(++sessions);
    return linkendpoint::Endpoint::Start(std::move(c));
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
  State* raw = state.get();
  state->waiter = std::thread([raw] { raw->Serve(); });
  return std::unique_ptr<LabMobile>(new LabMobile(std::move(state)));
}

}  // namespace labservers
