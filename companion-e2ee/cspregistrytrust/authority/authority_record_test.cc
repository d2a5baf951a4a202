/*
 * Exercises derivation, decoding and the advance rules on material from a generated deployment,
 * mostly by spoiling one thing in an accepted input and expecting one particular error. Material
 * carries the editable inputs of a derivation, RecordOf turns a deployment into its record, and
 * Loaded wraps a record in the form the vault hands back. The caches under test live as long as
 * the process, so tests run in one process share them. One test therefore alternates accepted and
 * altered inputs to show that a kept result answers only for its own input.
 */
#include "companion-e2ee/cspregistrytrust/authority/authority_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/deployment.h"

namespace cspregistrytrust {
namespace {

using cspconnectioninfo::ArtifactRootEntry;
using cspconnectioninfo::FixedServiceEndpoint;
using cspconnectioninfo::ServiceRoutingManifestBody;
using trust::Deployment;
using trust::MakeDeployment;
using trust::WallMS;

// The four inputs of a derivation, taken from a deployment so that each case edits one.
struct Material {
  ArtifactRootEntry root;
  ServiceRoutingManifestBody manifest;
  RegistryTrustBundle bundle;
  FixedServiceEndpoint endpoint;
  // Zero stands for a default-constructed wall time, not for the instant 0 ms; Derive makes the
  // switch.
  uint64_t at_ms = 0;

  // Every case starts from a new copy of the same deployment, so an edit made for one case does
  // not carry over into the next.
  explicit Material(const Deployment& d)
      : root(d.profile.Roots[0]),
        manifest(d.manifest),
        bundle(d.bundle),
        endpoint(d.registry_endpoint),
        at_ms(d.now_ms) {}

  base::Result<authorityMaterial> Derive() const {
    return authorityFromMaterial(root, at_ms == 0 ? continuous::WallTime{} : WallMS(at_ms),
                                 manifest, bundle, endpoint);
  }
};

// A fatal assertion needs a function returning void, so a failed derivation is reported with
// EXPECT and an empty record is returned in place of dereferencing the failure.
authorityRecord RecordOf(const Deployment& d) {
  auto derived = Material(d).Derive();
  EXPECT_TRUE(derived) << derived.error().Message();
  return derived ? derived->second : authorityRecord{};
}

// The audience given here sets only the record ID, while the record keeps its own Audience field,
// so a test can make the two disagree. Purpose and schema default to literals, not to the header's
// constants, so a change to a constant shows up as failing tests.
cspvault::LoadedRecord Loaded(const authorityRecord& record, std::string_view audience,
                              std::string purpose = "settings", uint64_t schema = 2) {
  cspvault::LoadedRecord loaded;
  loaded.AAD.RecordID = authorityRecordID(audience);
  loaded.AAD.Purpose = std::move(purpose);
  loaded.AAD.SchemaVersion = schema;
  // Encodes whatever the fields hold without judging them, which is how deliberately broken
  // records get as far as the decoder.
  auto encoded = cspwire::MarshalExact(record);
  EXPECT_TRUE(encoded);
  loaded.Plaintext = base::SecureBytes(encoded->begin(), encoded->end());
  return loaded;
}

// The digests are written out instead of recomputed: a change to a label, or to the way the
// audience is joined to it, would make records already stored impossible to find by ID.
TEST(AuthorityRecordTest, IdentifiersAreTheFixedDigests) {
  // The audience is appended after a zero byte; the legacy identifier hashes its label alone.
  EXPECT_EQ(base::HexEncode(authorityRecordID("tw-registry-test")),
            "86e5bb1c012e95e8d798e937b15cc9b1042052d03dcd8e4ccbcc094935e307e8");
  EXPECT_EQ(base::HexEncode(legacyAuthorityRecordID()),
            "4f3a7816415a774516d41badcfd46097eba1514e5b332cce4d94d525e6c9245d");
}

TEST(AuthorityRecordTest, DerivedRecordNamesTheExactMaterial) {
  Deployment d = MakeDeployment();
  auto derived = Material(d).Derive();
  ASSERT_TRUE(derived) << derived.error().Message();
  const authorityRecord& r = derived->second;
  EXPECT_EQ(r.Domain, "TW portable Registry authority high-water v2");
  EXPECT_EQ(r.Audience, "tw-registry-test");
  EXPECT_EQ(r.InstalledAtMS, d.now_ms);
  // The expected digests and bundle bytes come from the deployment, not from the function under
  // test, so both sides must have encoded the material alike.
  EXPECT_EQ(base::ToBytes(r.ManifestSHA256), base::ToBytes(d.manifest_sha256));
  EXPECT_EQ(base::ToBytes(r.Bundle), base::ToBytes(d.update.Bundle));
  EXPECT_EQ(base::ToBytes(r.BundleSHA256), base::ToBytes(d.update.BundleSHA256));
  // Encoding the returned bundle again must give the stored bytes, so the pair's two halves
  // describe the same bundle.
  EXPECT_EQ(*cspwire::MarshalExact(derived->first), base::ToBytes(d.update.Bundle));
  // All fifteen keys are written, and the record reads back as itself.
  auto encoded = cspwire::MarshalExact(r);
  ASSERT_TRUE(encoded);
  // In CBOR a map of up to 23 entries has its count in the first byte, added to 0xA0: 0xA0 + 15 =
  // 0xAF. A field left out of the encoding would make this 0xAE.
  EXPECT_EQ((*encoded)[0], 0xAF);
  auto back = decodeAuthorityRecord(r.Audience, Loaded(r, r.Audience));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(sameAuthority(back->second, r));
}

TEST(AuthorityRecordTest, DerivationRefusesBrokenMaterial) {
  Deployment d = MakeDeployment();
  struct Case {
    const char* name;
    std::function<void(Material&)> edit;
  };
  // Whatever is broken, the caller sees the same error, so the name of the case is the only hint
  // to which rule let it through.
  const std::vector<Case> cases = {
      {"zero time", [](Material& m) { m.at_ms = 0; }},
      {"manifest audience", [](Material& m) { m.manifest.Audience = "tw-registry-other"; }},
      {"bundle audience", [](Material& m) { m.bundle.Audience = "tw-registry-other"; }},
      {"root epoch", [](Material& m) { m.manifest.RootEpoch = 2; }},
      {"manifest root key",
       [](Material& m) {
         // The length is right and only the value is wrong, so this gets past the size checks and
         // has to fail in the comparison of the key IDs.
         m.manifest.RootKeyID = cspwire::ByteString(std::vector<uint8_t>(32, 7));
       }},
      {"short root key id",
       [](Material& m) {
         // Root and manifest get the same 31 bytes, so they still agree with each other and only
         // the length can be at fault.
         m.root.RootKeyID = cspwire::ByteString(std::vector<uint8_t>(31, 7));
         m.manifest.RootKeyID = m.root.RootKeyID;
       }},
      {"manifest revision zero", [](Material& m) { m.manifest.ManifestRevision = 0; }},
      {"endpoint id not derived", [](Material& m) { m.endpoint.EndpointID.Mutable()[0] ^= 1; }},
      {"endpoint changed under its id", [](Material& m) { m.endpoint.Port += 1; }},
      {"after root window", [](Material& m) { m.at_ms = m.root.NotAfterMS + 1; }},
      {"before manifest window", [](Material& m) { m.at_ms = m.manifest.NotBeforeMS - 1; }},
      {"after manifest window", [](Material& m) { m.at_ms = m.manifest.ExpiresAtMS + 1; }},
      {"bundle not valid", [](Material& m) { m.bundle.PreferredKeyID.Mutable()[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    // The copy is made inside the loop, since the edits change it in place.
    Material m(d);
    c.edit(m);
    auto derived = m.Derive();
    ASSERT_FALSE(derived) << c.name;
    EXPECT_TRUE(base::Is(derived.error(), ErrVerifiedAuthorityRejected)) << c.name;
  }
  // The windows include their ends.
  Material at_end(d);
  // The last millisecond still counts, where one more is refused in the table above. Success here
  // also needs the root and the bundle to be valid at that instant.
  at_end.at_ms = at_end.manifest.ExpiresAtMS;
  EXPECT_TRUE(at_end.Derive());
  Material at_start(d);
  at_start.at_ms = at_start.manifest.NotBeforeMS;
  EXPECT_TRUE(at_start.Derive());
}

// The derivation and the decoding keep their last results for the same inputs; a material or a
// record that differs from one seen before in any field is judged anew, and the time is judged at
// every call.
TEST(AuthorityRecordTest, SeenMaterialAndRecordsAreJudgedAnewWhenTheyDiffer) {
  Deployment d = MakeDeployment();
  Deployment other = MakeDeployment({.seed = 2});
  // Derived before any edit, so that its result is already kept when the altered copies arrive; a
  // lookup that overlooked a field would then answer them with it.
  const Material good(d);
  auto first = good.Derive();
  ASSERT_TRUE(first) << first.error().Message();
  // The edits reach into nested records, lists and byte strings, because the comparison has to
  // descend into all of them. Emptying a list checks that its size counts, and flipping one bit of
  // a key inside a list checks its elements.
  const std::vector<std::pair<const char*, std::function<void(Material&)>>> edits = {
      {"endpoint port", [](Material& m) { m.endpoint.Port += 1; }},
      {"endpoint target", [](Material& m) { m.endpoint.AllowedTargets.Mutable().clear(); }},
      {"manifest endpoints", [](Material& m) { m.manifest.RegistryEndpoints.Mutable().clear(); }},
      {"manifest revision", [](Material& m) { m.manifest.ManifestRevision = 0; }},
      {"bundle key", [](Material& m) { m.bundle.Keys.Mutable()[0].PublicKey.Mutable()[0] ^= 1; }},
      {"bundle preferred key", [](Material& m) { m.bundle.PreferredKeyID.Mutable()[0] ^= 1; }},
      {"root key", [](Material& m) { m.root.PublicKey = cspwire::ByteString(); }},
  };
  for (const auto& [name, edit] : edits) {
    Material m(d);
    edit(m);
    auto derived = m.Derive();
    // An edit may be refused or may yield a different record, and either is right. What must not
    // happen is an accepted record equal to the first, which is what a wrongly matched kept result
    // would give.
    if (derived) {
      EXPECT_FALSE(sameAuthority(derived->second, first->second)) << name;
    } else {
      EXPECT_TRUE(base::Is(derived.error(), ErrVerifiedAuthorityRejected)) << name;
    }
    // The untouched material is asked for again after each edit, so an altered copy must not have
    // displaced or changed its answer.
    auto again = good.Derive();
    ASSERT_TRUE(again) << name;
    EXPECT_TRUE(sameAuthority(again->second, first->second)) << name;
  }
  // Another deployment's material names its own digests.
  auto theirs = Material(other).Derive();
  ASSERT_TRUE(theirs) << theirs.error().Message();
  EXPECT_EQ(base::ToBytes(theirs->second.ManifestSHA256), base::ToBytes(other.manifest_sha256));
  EXPECT_EQ(base::ToBytes(theirs->second.BundleSHA256), base::ToBytes(other.update.BundleSHA256));
  // The same material at another time: installed then, and refused past its windows.
  Material later(d);
  // Only the time differs, so the kept derivation applies and InstalledAtMS must still follow the
  // new time. One millisecond later the same known material is refused, since its window is judged
  // at each call.
  later.at_ms = d.manifest.ExpiresAtMS;
  auto at_end = later.Derive();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->second.InstalledAtMS, d.manifest.ExpiresAtMS);
  later.at_ms = d.manifest.ExpiresAtMS + 1;
  EXPECT_FALSE(later.Derive());

  // A record read back again decodes as before; one changed in its bytes or metadata does not.
  const authorityRecord r = first->second;
  // Puts the accepted decoding in the cache; the altered records that follow would wrongly succeed
  // if the lookup matched them to it.
  ASSERT_TRUE(decodeAuthorityRecord(r.Audience, Loaded(r, r.Audience)));
  authorityRecord flipped = r;
  // One flipped bit changes the plaintext, so the lookup misses and the full decoding finds that
  // the digest no longer fits the bundle.
  flipped.BundleSHA256.Mutable()[0] ^= 1;
  auto decoded = decodeAuthorityRecord(r.Audience, Loaded(flipped, r.Audience));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(base::Is(decoded.error(), ErrBundleDigest));
  // The plaintext is the accepted one and only the schema version differs, so this fails only if
  // the metadata is part of the lookup.
  decoded = decodeAuthorityRecord(r.Audience, Loaded(r, r.Audience, "settings", 1));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(base::Is(decoded.error(), ErrAuthorityMetadata));
  // Both deployments use one audience, so this record has the same ID and metadata as the first
  // and differs in its plaintext alone. It must decode to its own content.
  decoded = decodeAuthorityRecord(r.Audience, Loaded(theirs->second, r.Audience));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(sameAuthority(decoded->second, theirs->second));
  decoded = decodeAuthorityRecord(r.Audience, Loaded(r, r.Audience));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_TRUE(sameAuthority(decoded->second, r));
  // The form of this record is already known to be good, and it is still refused once its manifest
  // window has passed.
  EXPECT_FALSE(
      decodeAuthority(WallMS(r.ManifestExpiresAtMS + 1), r.Audience, Loaded(r, r.Audience)));
}

TEST(AuthorityRecordTest, AdvanceRules) {
  // Derivation refuses zero epochs and revisions, so the cases can lower each by one without
  // wrapping round to a huge number that would look like an advance.
  const authorityRecord base_record = RecordOf(MakeDeployment());
  struct Case {
    const char* name;
    std::function<void(authorityRecord&)> edit;
    // A pointer and not a reference, so that null can stand for success.
    const base::Error* want;  // null: an advance
  };
  const std::vector<Case> cases = {
      {"unchanged", [](authorityRecord&) {}, nullptr},
      {"installed later", [](authorityRecord& r) { r.InstalledAtMS += 1; }, nullptr},
      {"bundle alone advances",
       [](authorityRecord& r) {
         // The digest changes while the bundle bytes stay as they were. That passes, because
         // neither is compared once the revision has risen.
         r.BundleRevision += 1;
         r.BundleSHA256.Mutable()[0] ^= 1;
       },
       nullptr},
      {"root epoch advances with another root",
       [](authorityRecord& r) {
         // A new key ID is accepted only together with the higher epoch; the same kind of change
         // at an unchanged epoch is a substitution further down.
         r.RootEpoch += 1;
         r.RootKeyID.Mutable()[0] ^= 1;
       },
       nullptr},
      {"other audience", [](authorityRecord& r) { r.Audience = "x"; }, &ErrAuthorityRollback},
      {"lower root epoch", [](authorityRecord& r) { r.RootEpoch -= 1; }, &ErrAuthorityRollback},
      {"lower manifest revision", [](authorityRecord& r) { r.ManifestRevision -= 1; },
       &ErrAuthorityRollback},
      {"lower bundle revision", [](authorityRecord& r) { r.BundleRevision -= 1; },
       &ErrAuthorityRollback},
      {"root key swapped", [](authorityRecord& r) { r.RootKeyID.Mutable()[5] ^= 1; },
       &ErrAuthorityRootSubstitution},
      {"root entry swapped", [](authorityRecord& r) { r.RootSHA256.Mutable()[5] ^= 1; },
       &ErrAuthorityRootSubstitution},
      {"manifest swapped", [](authorityRecord& r) { r.ManifestSHA256.Mutable()[5] ^= 1; },
       &ErrAuthorityManifestSubstitution},
      {"bundle digest swapped", [](authorityRecord& r) { r.BundleSHA256.Mutable()[5] ^= 1; },
       &ErrAuthorityBundleSubstitution},
      {"bundle bytes swapped", [](authorityRecord& r) { r.Bundle.Mutable()[5] ^= 1; },
       &ErrAuthorityBundleSubstitution},
  };
  for (const Case& c : cases) {
    // Each case edits the proposed record and leaves the stored one alone, so the edits read as
    // the step from stored to next.
    authorityRecord next = base_record;
    c.edit(next);
    auto st = validateAuthorityAdvance(base_record, next);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

TEST(AuthorityRecordTest, DecodingRefusesBrokenRecords) {
  Deployment d = MakeDeployment();
  const authorityRecord good = RecordOf(d);
  const std::string audience = good.Audience;
  struct Case {
    const char* name;
    std::function<cspvault::LoadedRecord()> make;
    // The expected error differs by rule here, unlike in derivation, so each case also pins which
    // check catches it.
    const base::Error& want;
  };
  // The inner lambda copies the edit because that parameter is gone by the time a case is run; the
  // good record and the audience outlive the table and are held by reference.
  const auto edited = [&](std::function<void(authorityRecord&)> edit) {
    return [&, edit] {
      authorityRecord r = good;
      edit(r);
      return Loaded(r, audience);
    };
  };
  // A bundle that encodes properly but carries a revision other than the one its record will name.
  RegistryTrustBundle other_revision = d.bundle;
  other_revision.Revision = 2;
  const base::Bytes other_revision_bytes = *cspwire::MarshalExact(other_revision);
  const std::vector<Case> cases = {
      {"purpose", [&] { return Loaded(good, audience, "agent_credentials"); },
       ErrAuthorityMetadata},
      {"schema", [&] { return Loaded(good, audience, "settings", 1); }, ErrAuthorityMetadata},
      {"asked for another audience",
       [&] {
         // The record inside is untouched and only its ID belongs to another audience, so the
         // refusal must come from the metadata, not from the content.
         cspvault::LoadedRecord l = Loaded(good, audience);
         l.AAD.RecordID = authorityRecordID("tw-registry-other");
         return l;
       },
       ErrAuthorityMetadata},
      {"not a record",
       [&] {
         cspvault::LoadedRecord l = Loaded(good, audience);
         // 0xA0 is the CBOR map with no entries: well-formed by itself, but it has none of the
         // record's fields.
         l.Plaintext = base::SecureBytes{0xA0};
         return l;
       },
       ErrAuthorityRecord},
      {"domain", edited([](authorityRecord& r) { r.Domain += "x"; }), ErrAuthorityRecord},
      {"audience differs from the one asked for",
       edited([](authorityRecord& r) { r.Audience = "tw-registry-other"; }), ErrAuthorityRecord},
      {"root window empty",
       edited([](authorityRecord& r) { r.RootNotAfterMS = r.RootNotBeforeMS; }),
       ErrAuthorityRecord},
      {"manifest window reversed",
       edited([](authorityRecord& r) { r.ManifestNotBeforeMS = r.ManifestExpiresAtMS + 1; }),
       ErrAuthorityRecord},
      {"short digest",
       edited([](authorityRecord& r) { r.ManifestSHA256 = cspwire::ByteString{1}; }),
       ErrAuthorityRecord},
      {"installed at zero", edited([](authorityRecord& r) { r.InstalledAtMS = 0; }),
       ErrAuthorityRecord},
      {"bundle of another revision", edited([&](authorityRecord& r) {
         // The digest is replaced along with the bytes, so the two agree and the revision is the
         // only thing wrong.
         r.Bundle = other_revision_bytes;
         r.BundleSHA256 = primitives::Sha256(other_revision_bytes);
       }),
       ErrBundleRecord},
      {"bundle digest", edited([](authorityRecord& r) { r.BundleSHA256.Mutable()[0] ^= 1; }),
       ErrBundleDigest},
  };
  for (const Case& c : cases) {
    // The audience asked for is the same in every case; what varies is the loaded record.
    auto decoded = decodeAuthorityRecord(audience, c.make());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_TRUE(base::Is(decoded.error(), c.want)) << c.name << ": " << decoded.error().Message();
  }
}

TEST(AuthorityRecordTest, StoredAuthorityExpiresWithItsWindows) {
  Deployment d = MakeDeployment();
  const authorityRecord r = RecordOf(d);
  // One loaded record serves every reading below, so the time is the only thing that changes
  // between acceptance and refusal.
  const cspvault::LoadedRecord loaded = Loaded(r, r.Audience);
  EXPECT_TRUE(decodeAuthority(WallMS(r.ManifestExpiresAtMS), r.Audience, loaded));
  // One millisecond past either end is refused, and a time too early gives the same error as one
  // too late.
  for (uint64_t at : {r.ManifestExpiresAtMS + 1, r.ManifestNotBeforeMS - 1}) {
    auto decoded = decodeAuthority(WallMS(at), r.Audience, loaded);
    ASSERT_FALSE(decoded) << at;
    EXPECT_TRUE(base::Is(decoded.error(), ErrAuthorityExpired));
  }
  // A default-constructed time is refused as well, even though the record itself decodes.
  EXPECT_FALSE(decodeAuthority(continuous::WallTime{}, r.Audience, loaded));
}

}  // namespace
}  // namespace cspregistrytrust
