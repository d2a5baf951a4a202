#ifndef COMPANION_E2EE_CSPLINKRUNTIME_RELAY_WORLD_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_RELAY_WORLD_FIXTURE_H_

// What the relay road's end-to-end tests share: releases under a test deployment's artifact root,
// tw-relay-serve admitting under that deployment's Registry key, the views and records the test
// Companion's side works with, and its Login with its application end.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/relay/stream_bridge.h"
#include "testing/nativestream/child_process.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/relayv2/test_authority.h"
#include "testing/trust/deployment.h"

namespace csplinkruntime::testing {

// The views of a relay stream as the Join reads it and as the Companion writes on it.
inline base::Reader& Reading(productBlockingStream& stream) {
  return static_cast<cspjoinruntime::Connection&>(stream);
}
inline base::Writer& Writing(productBlockingStream& stream) {
  return static_cast<cspjoinruntime::Connection&>(stream);
}

// The public key of the artifact root of the deployment of `seed`.
inline base::Bytes RootKey(uint8_t seed) {
  const trust::TestKey root = trust::KeyFor(seed, trust::kRootKey);
  const auto key =
      cspproductrelease::testing::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  return base::Bytes(key.public_key.begin(), key.public_key.end());
}

// A release of `product` signed under the artifact root of the deployment of `seed`, made to work
// with relays and with `partners` (in the order of their names, before "tw-relay").
inline cspproductrelease::Verified RootSigned(
    uint8_t seed, std::string_view product,
    std::vector<cspproductrelease::Requirement> partners = {}) {
  namespace claims = cspproductrelease::testing;
  const trust::TestKey root = trust::KeyFor(seed, trust::kRootKey);
  const auto key = claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  if (product != "tw-relay") partners.push_back({.Product = "tw-relay", .MinimumRelease = 1});
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody(product, 9, base::Bytes(32, 0x31), key, partners), key),
      key.public_key);
  EXPECT_TRUE(verified) << Said(verified);
  return verified.value_or(cspproductrelease::Verified());
}

// tw-relay-serve with `args`, admitting under the Registry key of the deployment of `seed` and
// holding a product acknowledgement with a "tw-relay" release of its root; null when it did not
// start.
struct TestRelay {
  nativestream::TempDir dir;
  std::unique_ptr<relayserve::RelayProcess> process;

  static TestRelay* Start(uint8_t seed, std::vector<std::string> args) {
    auto relay = std::make_unique<TestRelay>();
    const trust::Deployment d = trust::MakeDeployment({.seed = seed});
    relayv2::AuthorityOptions options;
    options.audience = d.bundle.Audience;
    options.registry_key_id = base::ToBytes(d.bundle.PreferredKeyID);
    const trust::TestKey registry = trust::KeyFor(seed, trust::kRegistryKey);
    options.registry_seed.assign(registry.secret.data(), registry.secret.data() + 32);
    const std::string authority = relay->dir.path() + "/authority";
    std::ofstream(authority, std::ios::trunc) << relayv2::AuthorityFileText(options);
    args.insert(args.end(), {"-test-authority", authority});
    auto started = relayserve::RelayProcess::Start(std::move(args));
    if (!started) return nullptr;
    relay->process = std::move(*started);
    const std::string acknowledgement = relay->dir.path() + "/acknowledgement";
    std::ofstream(acknowledgement, std::ios::trunc)
        << "OK " << base::Base64UrlEncode(RootSigned(seed, "tw-relay").EnvelopeBytes()) << "\n";
    if (relay->process->Ask("acknowledgement " + acknowledgement, "acknowledgement") !=
        "acknowledgement set") {
      return nullptr;
    }
    return relay.release();
  }
};

// A party of a post-Join issue as its binding names it.
inline companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
  companionpostjoin::Party p;
  p.public_id = b.PublicID.value();
  p.display_name = b.DisplayName;
  std::copy_n(b.Fingerprint.begin(), 32, p.fingerprint.begin());
  return p;
}

// RFC 3339 in UTC of Unix milliseconds.
inline std::string Rfc3339(uint64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// One Login of the test Companion on `stream`, its clock a minute past the device's wall clock
// that the agent dates its Login intent by. With `app` its application end follows over the
// stream, the session named after the supervisor channel the Login fixed. Without, the Login is a
// status-2 answer: the link program closes the stream in place of its last message, so the login
// stops there, its reconciliation sent and never committed. The application end publishes the
// endpoint catalog of the channel the Login fixed; `serving` is handed the application end just
// before it serves, on the thread that serves it.
inline base::Status ServeCompanionLogin(
    companionlogin::LoginCompanion& peer, const productStream& stream,
    companionlogin::LoginOptions options, companionapp::ApplicationOptions* app,
    const std::function<void(companionapp::ApplicationCompanion&)>& serving = nullptr) {
  productBlockingStream view(stream, nullptr);
  companionanswers::AdoptedApplication adopted;
  adopted.companion_binding = companionanswers::CompanionBindingRecord(
      peer.identity(), peer.PublicKey(), peer.Fingerprint());
  adopted.boot_generation = peer.identity().BootGeneration;
  if (app != nullptr) adopted.endpoint_id = app->discovery.endpoint_id;
  options.now_ms = continuous::UnixMSOrZero(continuous::SystemWallClock().Now()) + 60000;
  options.adopt = companionanswers::Adopt(adopted);
  auto login = peer.BeginLogin(std::move(options));
  base::Status served = companionlogin::ServeLogin(*login, Reading(view), Writing(view));
  if (app == nullptr) {
    view.Close();
    if (served) return base::Fail("the primary Login was committed");
    if (login->SentReconciliation().empty() || login->Done()) return served;
    return base::Ok();
  }
  if (!served) {
    view.Close();
    return served;
  }
  const auto supervisor = primitives::Sha256(
      cspwire::LabeledInput("TW supervisor login channel id v1", login->Keys().ChannelID));
  app->discovery.session_id = "link-" + base::Base64UrlEncode(base::ByteSpan(supervisor).first(16));
  // The catalog of the channel this Login fixed, which a handover monitor over it expects.
  app->catalog = companionapp::CatalogOf(login->Fixed(), adopted.boot_generation);
  companionrelay::StreamBridge bridge(Reading(view), Writing(view), [&view] { view.Close(); });
  companionapp::ApplicationCompanion companion(*login->Channel(), bridge.fd(), *app);
  if (serving) serving(companion);
  return companion.Serve();
}

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_RELAY_WORLD_FIXTURE_H_
