/*
 * Tests the decoding and verification of the embedded trust texts and the installation of a
 * verified trust into a package. Most cases start from one shared lab deployment, re-encoded as a
 * build would embed it, and spoil a single text to see which error comes back. Two tests look
 * instead at what this build was linked with: the texts must verify now, and the built program
 * must contain them. The last group opens a real package and checks which trusts its store takes,
 * before and after it is closed.
 */
#include "companion-e2ee/csplinkruntime/embedded_material.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/trust/lab_deployment.h"
#include "testing/trust/verified_deployment.h"

namespace csplinkruntime {
namespace {

using testing::Said;

// The texts of a deployment, as a build embeds them.
struct Texts {
  // Owns the strings that View points into. The Texts object must outlive the view and must not be
  // edited while the view is in use.
  std::string profile, build_id, channel, manifest, update, endpoint;
  embeddedTexts View() const { return {profile, build_id, channel, manifest, update, endpoint}; }
};

// The profile and build identity are already text in the deployment, while the manifest, update
// and endpoint are bytes and are encoded here. The order follows the field order of Texts, which
// nothing else checks, as all six are strings.
Texts TextsOf(const trust::Deployment& d) {
  return {d.profile_text,
          d.build_id_text,
          d.channel,
          base::Base64UrlEncode(d.manifest_bytes),
          base::Base64UrlEncode(d.update_bytes),
          base::Base64UrlEncode(d.registry_endpoint.EndpointID)};
}

const trust::Deployment& Lab() {
  // Built at first use and never deleted, so the tests share one deployment and no destructor runs
  // at exit.
  static const trust::Deployment* d =
      new trust::Deployment(trust::MakeLabDeployment(trust::kDefaultNowMS).deployment);
  return *d;
}

// A text whose last character carries a non-zero bit that no byte accounts for.
std::string WithTrailingBit(std::string text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A 32-byte endpoint takes 43 characters, and the last one carries 4 bits of data and 2 spare
  // bits that must be zero. Setting the lowest bit of its index changes a spare bit alone: "A" at
  // index 0 becomes "B" at index 1, and the bytes would be the same if the decoder were lenient.
  text.back() = alphabet[(alphabet.find(text.back()) | 1) % 64];
  return text;
}

TEST(EmbeddedMaterial, TheDecodingAndTheRolesOfOneTable) {
  const Texts lab = TextsOf(Lab());
  // Only the profile of this deployment is used. It has to verify against the lab's manifest,
  // update and endpoint, which the Mobile cases leave unedited.
  const trust::Deployment mobile = trust::MakeDeployment(
      {.seed = trust::kLabSeed, .role = "tw-mobile", .now_ms = trust::kDefaultNowMS});
  // One row edits a copy of the lab texts, names the role and the caller's profile, and gives the
  // expected text: "ok" or the error's message.
  struct Case {
    const char* name;
    std::function<void(Texts&)> edit;
    std::string role = "tw-link";
    base::Bytes profile;
    const char* want;
  };
  // The messages tell the stages apart: "unavailable" for an empty or far too long text, "material
  // rejected" from the decoder, "artifact rejected" from the bootstrap verification, and separate
  // ones for the role, the Mobile profile and the link profile.
  const std::vector<Case> cases = {
      {"the lab texts", [](Texts&) {}, "tw-link", {}, "ok"},
      {"a pad character",
       [](Texts& t) { t.manifest += "="; },
       "tw-link",
       {},
       "Registry bootstrap material rejected"},
      {"trailing bits",
       [](Texts& t) { t.endpoint = WithTrailingBit(t.endpoint); },
       "tw-link",
       {},
       "Registry bootstrap material rejected"},
      {"an extra character",
       [](Texts& t) { t.update += "A"; },
       "tw-link",
       {},
       "Registry bootstrap material rejected"},
      {"a stray character",
       [](Texts& t) { t.manifest[10] = '+'; },
       "tw-link",
       {},
       "Registry bootstrap material rejected"},
      {"a 33-byte endpoint",
       [](Texts& t) { t.endpoint = base::Base64UrlEncode(base::Bytes(33, 5)); },
       "tw-link",
       {},
       "Registry bootstrap material rejected"},
      // 31 bytes pass the decoding; the bootstrap verification refuses them.
      {"a 31-byte endpoint",
       [](Texts& t) { t.endpoint = base::Base64UrlEncode(base::Bytes(31, 5)); },
       "tw-link",
       {},
       "Registry bootstrap artifact rejected"},
      {"no endpoint",
       [](Texts& t) { t.endpoint.clear(); },
       "tw-link",
       {},
       "Registry bootstrap material unavailable"},
      {"a manifest beyond twice the bound",
       [](Texts& t) { t.manifest.assign(2 * kMaxEmbeddedEnvelopeSize + 1, 'A'); },
       "tw-link",
       {},
       "Registry bootstrap material unavailable"},
      {"role tw-desktop", [](Texts&) {}, "tw-desktop", {}, "Registry time bootstrap role rejected"},
      {"a tw-mobile profile of role tw-link", [](Texts&) {}, "tw-mobile", Lab().profile_bytes,
       "Mobile Registry bootstrap profile rejected"},
      {"a tw-mobile profile that does not decode",
       [](Texts&) {},
       "tw-mobile",
       {1, 2, 3},
       "Mobile Registry bootstrap profile rejected"},
      {"a tw-mobile profile", [](Texts&) {}, "tw-mobile", mobile.profile_bytes, "ok"},
      // The link program's own profile, whatever the caller hands in.
      {"tw-link with a foreign profile", [](Texts&) {}, "tw-link", mobile.profile_bytes, "ok"},
      {"a link profile of another build",
       [](Texts& t) { t.build_id = base::Base64UrlEncode(base::Bytes(32, 9)); },
       "tw-link",
       {},
       "embedded product trust rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one row's edit does not reach the next. It also keeps the
    // strings alive while the view of them is in use.
    Texts texts = lab;
    c.edit(texts);
    // The lab's own time is passed in, so these rows do not depend on the day they run.
    EXPECT_EQ(
        Said(loadEmbeddedRegistryTimeBootstrapFrom(texts.View(), c.role, c.profile, Lab().Now())),
        c.want);
  }
}

TEST(EmbeddedMaterial, DecodedInTheirOrderUpToTheFirstFailure) {
  const Texts lab = TextsOf(Lab());
  auto decoded = decodeEmbeddedDiscovery(lab.manifest, lab.update, lab.endpoint);
  ASSERT_TRUE(decoded) << Said(decoded);
  // The decoded fields must equal the deployment's original bytes, which also shows that no text
  // landed in its neighbour's field.
  EXPECT_EQ(decoded->manifest, Lab().manifest_bytes);
  EXPECT_EQ(decoded->bundleUpdate, Lab().update_bytes);
  EXPECT_EQ(decoded->endpoint, base::ToBytes(Lab().registry_endpoint.EndpointID));
  // Several texts are bad at once and the message shows which was met first. The empty manifest
  // gives "unavailable" ahead of the padded update; with a good manifest the padded update gives
  // "rejected" ahead of the empty endpoint.
  EXPECT_EQ(Said(decodeEmbeddedDiscovery("", lab.update + "=", "")),
            "Registry bootstrap material unavailable");
  EXPECT_EQ(Said(decodeEmbeddedDiscovery(lab.manifest, lab.update + "=", "")),
            "Registry bootstrap material rejected");
}

// What this build was linked with: by default the lab deployment of the day it was built, valid
// for 31 days from then.
TEST(EmbeddedMaterial, TheLinkedTextsVerify) {
  auto profile = loadEmbeddedLinkProfile();
  ASSERT_TRUE(profile) << Said(profile);
  // A build configured with texts for another channel fails here, even if those texts verify.
  EXPECT_EQ(linkedEmbeddedTexts().channel, "test");
  // Uses the real clock, unlike the table above, because the question is whether the linked
  // material is valid now.
  auto bootstrap =
      loadEmbeddedRegistryTimeBootstrap("tw-link", {}, continuous::SystemWallClock().Now());
  ASSERT_TRUE(bootstrap) << Said(bootstrap);
  auto authority = bootstrap->TimeQueryAuthority();
  ASSERT_TRUE(authority) << Said(authority);
  EXPECT_EQ(authority->first.ProductRole(), "tw-link");
  // Building the client makes no exchange with the Registry, so this needs no network.
  EXPECT_TRUE(newLinkRegistryTimeClientAt(continuous::SystemWallClock().Now()));
}

// The built link program carries the very texts that verify above.
TEST(EmbeddedMaterial, TheBuiltLinkProgramCarriesThem) {
  // Read in one piece: the sanitised program is hundreds of megabytes, which a character at a
  // time took about a minute.
  std::ifstream in(TW_LINK_EXECUTABLE, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(in);
  // The stream was opened at its end, so the position is the file's size. The seek below is needed
  // before reading, or the read would start at the end and fail.
  std::string program(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  ASSERT_TRUE(in.read(program.data(), static_cast<std::streamsize>(program.size())));
  const embeddedTexts& texts = linkedEmbeddedTexts();
  // The channel is left out: a word as short as "test" could turn up in a program for many other
  // reasons and would prove nothing.
  for (std::string_view text :
       {texts.profile, texts.buildID, texts.manifest, texts.bundleUpdate, texts.endpoint}) {
    EXPECT_NE(program.find(text), std::string::npos) << text;
  }
}

using InstallRegistryAuthority = testing::PackageFixture;

TEST_F(InstallRegistryAuthority, OnlyAControllersTrust) {
  auto package = Open();
  ASSERT_TRUE(package) << Said(package);
  // Taken before the refused call, to show that a refusal writes no transaction to the vault.
  const uint64_t generation = (*package)->vault()->Manifest().TransactionGeneration;
  // A trust of no controller role (the empty trust has none).
  EXPECT_EQ(Said((*package)->InstallVerifiedRegistryAuthority(cspconnectioninfo::VerifiedTrust())),
            "Registry trust store unavailable");
  EXPECT_EQ((*package)->vault()->Manifest().TransactionGeneration, generation);

  const trust::VerifiedDeployment link = trust::VerifyDeployment(trust::MakeDeployment());
  auto installed = (*package)->InstallVerifiedRegistryAuthority(link.trust);
  ASSERT_TRUE(installed) << Said(installed);
  // The returned bundle must be the one the trust carried, judged by its revision.
  EXPECT_EQ(installed->Revision, link.trust.RegistryBundle().Revision);
  // The very trust that was just accepted is refused once the package is closed, so the refusal
  // comes from the missing store and not from the role.
  ASSERT_TRUE((*package)->Close());
  EXPECT_EQ(Said((*package)->InstallVerifiedRegistryAuthority(link.trust)),
            "Registry trust store unavailable");
}

}  // namespace
}  // namespace csplinkruntime
