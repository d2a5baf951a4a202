// One pasted copy text taken from receipt to work under the Registry authority it names, on a
// real vault, and what the store refuses along that road.

#include <gtest/gtest.h>

#include <chrono>

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "testing/trust/verified_deployment.h"

namespace cspregistrytrust {
namespace {

using cspconnectioninfo::VerifiedTrust;
using trust::Deployment;
using trust::kDefaultNowMS;
using trust::MakeDeployment;
using trust::WallMS;

class RoadTest : public AuthorityStoreTest {
 protected:
  // Verifies the deployment as received at kReceivedAt and keeps only the trust, for tests whose
  // subject is the store and not the chain.
  VerifiedTrust Verified(const Deployment& d) {
    return trust::VerifyDeployment(d, kReceivedAt).trust;
  }
  // Zero stands for no record. The first install leaves generation 1, so a later reading of 1
  // shows that nothing has been written to the record since.
  uint64_t Generation() const {
    auto loaded = vault_->Get(authorityRecordID("tw-registry-test"));
    return loaded ? loaded->AAD.RecordGeneration : 0;
  }
};

TEST_F(RoadTest, PastedCopyTextToWorkUnderTheCurrentAuthority) {
  // Receipt, then the chain from the embedded profile.
  auto connection = cspconnectioninfo::VerifyCopyAt(d_.copy_text, d_.now_ms, kReceivedAt);
  ASSERT_TRUE(connection) << connection.error().Message();
  auto profile = cspconnectioninfo::ParseArtifactTrustProfile(d_.profile_bytes);
  ASSERT_TRUE(profile) << profile.error().Message();
  auto verified =
      cspconnectioninfo::VerifyArtifactTrust(*connection, *profile, "tw-link", d_.now_ms);
  ASSERT_TRUE(verified) << verified.error().Message();

  // What the package records of the attempt, and the authority installed as the high-water mark.
  continuous_->Set(kReceivedAt + 1000);
  auto snapshot = connection->PersistenceSnapshotAt(*verified, d_.Now(), kReceivedAt + 1000);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  auto bundle = store_.InstallVerified(*verified);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // Taken by value, so the comparisons below all use one reading of the record.
  const authorityRecord stored = *Stored();
  EXPECT_EQ(snapshot->RegistryBundleRevision, stored.BundleRevision);
  EXPECT_EQ(base::ToBytes(snapshot->RegistryBundleSHA256), base::ToBytes(stored.BundleSHA256));
  EXPECT_EQ(bundle->Revision, stored.BundleRevision);

  // Work under the current authority, plain and as a bounded Registry attempt.
  wall_.AdvanceMS(2000);
  // Both clocks have now moved 2000 ms past receipt. The wall clock supplies the time handed to
  // the work, and the continuous one the age of the connection information.
  continuous_->Set(kReceivedAt + 2000);
  std::vector<continuous::WallTime> worked;
  // Recording each time lets one comparison below prove both that each call ran the work once and
  // that each was given the advanced wall time.
  const AuthorityCallback work = [&](continuous::WallTime t) {
    worked.push_back(t);
    return base::Ok();
  };
  ASSERT_TRUE(store_.WithCurrentVerified(*verified, work));
  // Ten seconds equals kMaxBoundedAttempt. The store refuses only more than that, so the limit
  // itself must pass.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(store_.WithCurrentVerifiedBoundedAttempt(ctx, *verified, work));
  EXPECT_EQ(worked, std::vector<continuous::WallTime>(2, WallMS(kDefaultNowMS + 2000)));

  // Every view that carries the same material sees the one record.
  EXPECT_TRUE(store_.RequireCurrentRegistryAuthority(*verified));
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(BootstrapOf(d_)));
  EXPECT_TRUE(store_.RequireCurrentProducerVerified(ProducerOf(d_)));
  // Installing the same authority through another view takes the path that writes nothing, so the
  // generation stays at 1.
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  EXPECT_EQ(Generation(), 1u);
  // So does the package's time-bound copy, which judges at the upper bound of its Registry time
  // and stamps requests with the lower one.
  TestWall lower(kDefaultNowMS + 1500);
  // The copy shares the vault and the lock and differs only in its clocks: requests are stamped at
  // 1500 ms past the default time, validity is judged at 2000 ms.
  auto bounded = store_.WithTimeBounds(lower.Source(), wall_.Source());
  ASSERT_TRUE(bounded);
  EXPECT_TRUE(bounded->RequireCurrentVerified(*verified));
  EXPECT_EQ(bounded->RequestTime(), WallMS(kDefaultNowMS + 1500));
  EXPECT_EQ(bounded->TimeNow(), WallMS(kDefaultNowMS + 2000));

  // The record outlives the open vault.
  ASSERT_TRUE(vault_->Close());
  vault_ = MustOpen();
  ASSERT_NE(vault_, nullptr);
  // A Store keeps a bare pointer to its vault, so the reopened vault needs a store of its own.
  auto reopened = Store::newWithClocks(vault_.get(), Clocks());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->RequireCurrentVerified(*verified));
  // The first install ran at the default time and the bootstrap install 2000 ms later. The earlier
  // time still being there shows that the repeat did not restamp the record.
  EXPECT_EQ(Stored()->InstalledAtMS, kDefaultNowMS);
}

// The reverse order of the first test: the bootstrap view writes the record and the connection
// view must accept it. The install that follows finds the same authority and leaves the generation
// at 1.
TEST_F(RoadTest, PackagedAuthorityServesAFreshConnection) {
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  EXPECT_TRUE(store_.RequireCurrentVerified(Verified(d_)));
  ASSERT_TRUE(store_.InstallVerified(Verified(d_)));
  EXPECT_EQ(Generation(), 1u);
}

TEST_F(RoadTest, OlderAuthorityIsRefusedAsRollback) {
  // The fixture's own deployment carries revision 1, so storing revision 2 first makes it the
  // older one.
  Deployment newer = MakeDeployment({.edit_bundle = [](auto& b) { b.Revision = 2; }});
  ASSERT_TRUE(store_.InstallVerified(Verified(newer)));
  VerifiedTrust older = Verified(d_);
  auto refused = store_.InstallVerified(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Registry authority rollback rejected");
  EXPECT_EQ(Stored()->BundleRevision, 2u);
  // The check reports another error than the install because it asks only whether the stored
  // authority is the same, not which of the two is newer.
  auto stale = store_.RequireCurrentVerified(older);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "Registry authority changed during authorization");
  EXPECT_TRUE(store_.RequireCurrentVerified(Verified(newer)));
}

TEST_F(RoadTest, SwappedObjectBehindAnUnchangedRevisionIsRefused) {
  ASSERT_TRUE(store_.InstallVerified(Verified(d_)));
  // Each swap moves one time by a single millisecond and leaves the bundle revision alone. The
  // result is neither the stored authority nor an advance on it.
  const std::vector<trust::DeploymentOptions> swaps = {
      {.edit_manifest = [](auto& m) { m.ExpiresAtMS -= 1; }},
      {.edit_bundle = [](auto& b) { b.Keys[0].NotBeforeMS += 1; }},
  };
  for (const trust::DeploymentOptions& options : swaps) {
    // Each variant is verified trust in its own right, so the refusal comes from the comparison
    // with the stored record and not from verification.
    auto refused = store_.InstallVerified(Verified(MakeDeployment(options)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Registry authority rollback rejected");
  }
  // A refused install must leave the record as it was, and the original authority must still be
  // current.
  EXPECT_EQ(Generation(), 1u);
  EXPECT_TRUE(store_.RequireCurrentVerified(Verified(d_)));
}

TEST_F(RoadTest, LegacyRecordAsksForATrustReset) {
  VerifiedTrust verified = Verified(d_);
  ASSERT_TRUE(store_.InstallVerified(verified));
  // The store tests only whether a record exists under this ID and never decodes it, so any bytes
  // will do. The valid current record installed just before does not help.
  PutRaw(legacyAuthorityRecordID(), base::AsBytes("version 1 high-water"));
  bool ran = false;
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  const AuthorityCallback work = [&](continuous::WallTime) {
    ran = true;
    return base::Ok();
  };
  // All four calls have finished before the loop body first runs. Each meets the legacy record
  // before it reads the current one, and the bounded form passes the error on unwrapped because
  // its attempt never started.
  for (const base::Error& err :
       {store_.InstallVerified(verified).error(), store_.RequireCurrentVerified(verified).error(),
        store_.WithCurrentVerified(verified, work).error(),
        store_.WithCurrentVerifiedBoundedAttempt(ctx, verified, work).error()}) {
    EXPECT_EQ(err.Message(), "Registry authority trust reset required");
  }
  EXPECT_FALSE(ran);
}

TEST_F(RoadTest, WorkThatCallsTheStoreFailsCleanly) {
  VerifiedTrust verified = Verified(d_);
  ASSERT_TRUE(store_.InstallVerified(verified));
  Deployment newer = MakeDeployment({.edit_bundle = [](auto& b) { b.Revision = 2; }});
  VerifiedTrust newer_trust = Verified(newer);
  auto outer = WithinBound([&] {
    // The work runs on the thread that holds the coordination lock, which is how the inner install
    // is recognised and refused before it evaluates anything.
    return store_.WithCurrentVerified(verified, [&](continuous::WallTime) -> base::Status {
      // An install from inside the work would change the authority the work relies on.
      auto inner = store_.InstallVerified(newer_trust);
      // The store returns the status of the work unchanged, so the outer call ends with the very
      // sentinel the inner one met.
      if (!inner) return base::Fail(inner.error());
      return base::Ok();
    });
  });
  ASSERT_FALSE(*outer);
  EXPECT_TRUE(outer->error().SameAs(ErrAuthorityStoreReentered));
  // Revision 2 was refused before any write, so revision 1 is still stored.
  EXPECT_EQ(Stored()->BundleRevision, 1u);
  // The same install outside the work goes through.
  EXPECT_TRUE(store_.InstallVerified(newer_trust));
}

}  // namespace
}  // namespace cspregistrytrust
