/*
 * Builds the lab's deployment from its fixed seed and turns it into named files. MakeLabDeployment
 * makes the deployment and keeps the base64url texts of its endpoint, manifest and bundle update
 * beside it, and Files() pairs those and the deployment's own texts with their file names.
 * DecodeLabManifest goes the other way for the manifest text alone.
 */
#include "testing/trust/lab_deployment.h"

#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace trust {
namespace {

LabFile Text(const char* name, std::string_view text) {
  return {name, base::SecureBytes(text.begin(), text.end())};
}

}  // namespace

// A time 5 ms past a multiple of kDayMS loses just those 5; an exact multiple comes back
// unchanged, so rounding twice does no harm.
uint64_t LabDayStartMS(uint64_t ms) { return ms - ms % kDayMS; }

std::optional<cspconnectioninfo::ServiceRoutingManifestBody> DecodeLabManifest(
    std::string_view manifest_text) {
  const std::optional<base::Bytes> envelope_bytes = base::Base64UrlDecode(manifest_text);
  cspwire::Envelope envelope;
  cspconnectioninfo::ServiceRoutingManifestBody manifest;
  // The body is itself encoded inside the envelope, hence two decodes in this order. The || stops
  // at the first failure, so envelope_bytes is not dereferenced when the base64url text was
  // malformed.
  if (!envelope_bytes || !cspwire::UnmarshalExact(*envelope_bytes, envelope) ||
      !cspwire::UnmarshalExact(envelope.Body, manifest) || manifest.RegistryEndpoints.empty()) {
    return std::nullopt;
  }
  return manifest;
}

LabDeployment MakeLabDeployment(uint64_t now_ms, uint16_t registry_port, uint16_t relay_port) {
  // Signed from the day's start: a deployment made later the same day is the same deployment.
  auto from_now = [now_ms](auto& signed_update) {
    // One generic lambda edits both the manifest and the update, so their windows agree. now_ms is
    // not rounded here; callers round it with LabDayStartMS.
    signed_update.IssuedAtMS = now_ms;
    signed_update.NotBeforeMS = now_ms;
    signed_update.ExpiresAtMS = now_ms + cspconnectioninfo::kMaxSignedUpdateLifetimeMS;
  };
  LabDeployment lab;
  lab.deployment = MakeDeployment({.seed = kLabSeed,
                                   .channel = "test",
                                   .role = "tw-link",
                                   .now_ms = now_ms,
                                   .registry_port = registry_port,
                                   .relay_port = relay_port,
                                   .edit_manifest = from_now,
                                   .edit_update = from_now});
  const Deployment& d = lab.deployment;
  lab.endpoint_text = base::Base64UrlEncode(d.registry_endpoint.EndpointID);
  lab.manifest_text = base::Base64UrlEncode(d.manifest_bytes);
  lab.bundle_update_text = base::Base64UrlEncode(d.update_bytes);
  return lab;
}

std::vector<LabFile> LabDeployment::Files() const {
  const Deployment& d = deployment;
  // Derived again from kLabSeed, which must stay the seed MakeLabDeployment uses, or the written
  // keys would not match the deployment.
  const TestKey registry = KeyFor(kLabSeed, kRegistryKey);
  const TestKey companion = KeyFor(kLabSeed, kCompanionKey);
  std::vector<LabFile> files;
  files.push_back(Text(kLabProfileFile, d.profile_text));
  files.push_back(Text(kLabBuildIDFile, d.build_id_text));
  files.push_back(Text(kLabChannelFile, d.channel));
  files.push_back(Text(kLabManifestFile, manifest_text));
  files.push_back(Text(kLabBundleUpdateFile, bundle_update_text));
  files.push_back(Text(kLabEndpointFile, endpoint_text));
  // Raw key bytes, not text: the first 32 of the secret.
  files.push_back({kLabRegistryKeyFile,
                   base::SecureBytes(registry.secret.data(), registry.secret.data() + 32)});
  files.push_back(Text(kLabAudienceFile, d.bundle.Audience));
  files.push_back(Text(kLabRealmFile, d.manifest.Realm.text()));
  files.push_back({kLabCompanionKeyFile,
                   base::SecureBytes(companion.secret.data(), companion.secret.data() + 32)});
  files.push_back(Text(kLabConnectionFile, d.copy_text));
  return files;
}

}  // namespace trust
