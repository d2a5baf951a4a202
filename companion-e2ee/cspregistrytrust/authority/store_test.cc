/*
 * Drives the authority store against a vault and scripted clocks, pinning down when an authority
 * may be installed, counts as current, or lets work run. Tests build a deployment, turn it into
 * bootstrap or producer trust, and pass that to the store, which evaluates it and compares it with
 * one high-water record per audience. Many cases swap the clock or the evaluator between the first
 * evaluation and the second, since that gap is where an authority can go stale. Results are judged
 * by the error returned, the stored record, its generation, and whether the callback ran.
 */
#include "companion-e2ee/cspregistrytrust/authority/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspregistrytrust {
namespace {

using cspconnectioninfo::VerifiedRegistryBootstrapTrust;
using trust::Deployment;
using trust::DeploymentOptions;
using trust::kDayMS;
using trust::kDefaultNowMS;
using trust::MakeDeployment;
using trust::WallMS;

// Only the bundle's Revision is edited, so two results with different revisions differ in their
// bundle and not in the manifest edits applied. The lambda captures the number by value and so
// does not depend on this call's frame.
Deployment WithBundleRevision(uint64_t revision) {
  return MakeDeployment({.edit_bundle = [revision](auto& b) { b.Revision = revision; }});
}

// Lets bundles be compared byte for byte. The marshalling result is dereferenced directly, so the
// bundle passed in must be encodable.
base::Bytes Encoded(const RegistryTrustBundle& bundle) { return *cspwire::MarshalExact(bundle); }

// Returns 0 when the audience has no record. The first install writes generation 1, so 0 cannot be
// mistaken for a stored record, and an unchanged generation shows that the record was not
// rewritten.
uint64_t Generation(const cspvault::Store& vault, std::string_view audience = "tw-registry-test") {
  auto loaded = vault.Get(authorityRecordID(audience));
  return loaded ? loaded->AAD.RecordGeneration : 0;
}

class StoreTest : public AuthorityStoreTest {};

TEST_F(StoreTest, NewNeedsAVaultThatHoldsItsCoordinator) {
  EXPECT_ERROR(Store::New(nullptr), ErrTrustVaultRequired);
  ASSERT_TRUE(vault_->Close());
  // A closed vault is reported differently from a null one: the pointer is there, but the
  // coordination that stores over one vault share cannot be had from it.
  EXPECT_ERROR(Store::New(vault_.get()), ErrTrustCoordinationUnavailable);

  // Another value under the store's scope name.
  vault_ = MustOpen();
  ASSERT_NE(vault_, nullptr);
  // The scope name is taken first by a value of an unrelated type. The store has to notice the
  // mismatch and refuse, as treating that value as its own coordinator would be undefined
  // behaviour. The name must match the one the store uses, or this case would test nothing.
  struct Foreign : cspvault::ProcessScopeValue {};
  ASSERT_TRUE(vault_->ProcessScope("cspregistrytrust.authority.v2",
                                   [] { return std::make_shared<Foreign>(); }));
  EXPECT_ERROR(Store::New(vault_.get()), ErrTrustCoordinationUnavailable);
}

// Without a stored record nothing is current, even though the trust itself verifies. The flag
// shows that the refusal comes before the work and not after it.
TEST_F(StoreTest, NoRecordNoWork) {
  bool ran = false;
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(boot), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(store_.withCurrent(store_.currentBootstrapVerified(boot),
                                  [&](continuous::WallTime) {
                                    ran = true;
                                    return base::Ok();
                                  }),
               ErrCurrentAuthorityUnavailable);
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, InstallWritesTheHighWaterRecordAndWorkRunsUnderIt) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  auto bundle = store_.InstallBootstrapVerified(boot);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // The install hands back the bundle exactly as the deployment's update carried it, checked on
  // the encoded bytes and not on selected fields.
  EXPECT_EQ(Encoded(*bundle), base::ToBytes(d_.update.Bundle));

  auto loaded = vault_->Get(authorityRecordID("tw-registry-test"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AAD.Purpose, "settings");
  EXPECT_EQ(loaded->AAD.SchemaVersion, 2u);
  EXPECT_EQ(loaded->AAD.RecordGeneration, 1u);
  EXPECT_EQ(Stored()->InstalledAtMS, kDefaultNowMS);
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(boot));

  // Each evaluation reads the wall clock once; the work is given the second reading.
  std::atomic<int> reads = 0;
  // The clock moves 1 ms per reading, so the value passed to the work tells which reading it was:
  // the first evaluation sees kDefaultNowMS + 1 and the second sees kDefaultNowMS + 2.
  auto counting = store_.WithTimeSource(Scripted([&] { return WallMS(kDefaultNowMS + ++reads); }));
  ASSERT_TRUE(counting);
  continuous::WallTime seen{};
  ASSERT_TRUE(
      counting->withCurrent(counting->currentBootstrapVerified(boot), [&](continuous::WallTime t) {
        seen = t;
        return base::Ok();
      }));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(seen, WallMS(kDefaultNowMS + 2));

  // The work's own error comes back unchanged.
  const base::Error mine("work failed");
  auto st = store_.withCurrent(store_.currentBootstrapVerified(boot),
                               [&](continuous::WallTime) { return base::Fail(mine); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(mine));
}

TEST_F(StoreTest, IdenticalInstallWritesNothing) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  // The vault-wide transaction generation is compared, not just the record's own, so a write to
  // some other record during the second install would show as well.
  const uint64_t generation = vault_->Manifest().TransactionGeneration;
  // Moving the clock makes a rewrite visible: if the record were stored again, InstalledAtMS would
  // become kDefaultNowMS + 5000.
  wall_.AdvanceMS(5000);
  auto again = store_.InstallBootstrapVerified(boot);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Encoded(*again), base::ToBytes(d_.update.Bundle));
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, generation);
  EXPECT_EQ(Stored()->InstalledAtMS, kDefaultNowMS);
}

TEST_F(StoreTest, AuthorityOnlyMovesForward) {
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  // A new bundle revision under the same root and manifest is an advance.
  Deployment newer = WithBundleRevision(2);
  auto advanced = store_.InstallBootstrapVerified(BootstrapOf(newer));
  ASSERT_TRUE(advanced) << advanced.error().Message();
  EXPECT_EQ(advanced->Revision, 2u);
  EXPECT_EQ(Generation(*vault_), 2u);

  // The refused install must leave no trace: revision and generation both stay at 2. The same
  // trust was acceptable as the first install, so it is the stored record that makes it a
  // rollback.
  EXPECT_ERROR(store_.InstallBootstrapVerified(BootstrapOf(d_)), ErrAuthorityRollback);
  EXPECT_EQ(Stored()->BundleRevision, 2u);
  EXPECT_EQ(Generation(*vault_), 2u);
  // The older authority is no longer current either.
  EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(BootstrapOf(d_)), ErrAuthorityChanged);
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(BootstrapOf(newer)));
}

// Equal revisions are not enough for an install to count as identical. If only the numbers were
// compared, a different manifest or bundle could stand in for the stored one without any advance.
TEST_F(StoreTest, SwappedObjectBehindUnchangedRevisionIsRefused) {
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  const authorityRecord before = *Stored();
  // Each entry moves one timestamp back by 1 ms and leaves the revision alone, so the contents
  // differ while the revision numbers match.
  const std::vector<std::pair<const char*, DeploymentOptions>> swaps = {
      {"manifest", {.edit_manifest = [](auto& m) { m.IssuedAtMS -= 1; }}},
      {"bundle", {.edit_bundle = [](auto& b) { b.Keys[0].NotAfterMS -= 1; }}},
  };
  for (const auto& [name, options] : swaps) {
    Deployment swapped = MakeDeployment(options);
    EXPECT_ERROR(store_.InstallBootstrapVerified(BootstrapOf(swapped)), ErrAuthorityRollback);
    EXPECT_TRUE(sameAuthority(*Stored(), before)) << name;
    EXPECT_EQ(Generation(*vault_), 1u) << name;
  }
}

// A record that cannot be decoded is not treated as absent. Were it ignored, an install would
// start afresh and the high-water mark would be lost. Installing reports a rollback, while asking
// for the current authority reports a change.
TEST_F(StoreTest, UndecodableStoredRecordBlocksTheAudience) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  const authorityRecord good = *Stored();
  const cspvault::Bytes32 id = authorityRecordID("tw-registry-test");
  const auto encode = [](authorityRecord r) { return *cspwire::MarshalExact(r); };
  authorityRecord bad_domain = good;
  bad_domain.Domain = "TW portable Registry authority high-water v1";
  authorityRecord bad_digest = good;
  // Flips the lowest bit of the digest's last byte. The record still encodes, so the refusal has
  // to come from checking the digest and not from a malformed encoding.
  bad_digest.BundleSHA256.Mutable()[31] ^= 1;
  struct Case {
    const char* name;
    base::Bytes plaintext;
    std::string purpose;
    uint64_t schema;
  };
  // The first two cases carry the valid plaintext, so only the purpose or the schema around it can
  // cause the refusal. The last two keep purpose and schema right and damage the content.
  const std::vector<Case> cases = {
      {"other purpose", encode(good), "public_identity_registry", 2},
      {"other schema", encode(good), "settings", 1},
      {"broken field", encode(bad_domain), "settings", 2},
      {"bundle digest", encode(bad_digest), "settings", 2},
  };
  for (const Case& c : cases) {
    // Overwrites the same record id each round. No good record is restored in between, which works
    // because the refused installs do not repair it.
    PutRaw(id, c.plaintext, c.purpose, c.schema);
    EXPECT_ERROR(store_.InstallBootstrapVerified(boot), ErrAuthorityRollback);
    EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(boot), ErrAuthorityChanged);
  }
}

TEST_F(StoreTest, AudiencesAreIndependent) {
  Deployment other = MakeDeployment({.audience = "tw-registry-other"});
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(other)));
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  // Advances one audience to revision 2. The other must stay at generation 1 and revision 1, and
  // must still be current, since the record id is derived from the audience.
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(WithBundleRevision(2))));
  EXPECT_EQ(Generation(*vault_, "tw-registry-other"), 1u);
  EXPECT_EQ(Stored("tw-registry-other")->BundleRevision, 1u);
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(BootstrapOf(other)));
}

TEST_F(StoreTest, LegacyRecordAsksForATrustReset) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  // The legacy record is added next to a valid current one. Its presence alone blocks the store,
  // although the current record would otherwise satisfy the calls below.
  PutRaw(legacyAuthorityRecordID(), base::AsBytes("version 1 high-water"));
  bool ran = false;
  const auto work = [&](continuous::WallTime) {
    ran = true;
    return base::Ok();
  };
  // The list is built in full before the first pass, so the four calls have already run when the
  // errors are compared. It covers an identical install, a check, guarded work and an advance;
  // none of them may get round the reset, and the generation stays at 1.
  for (const base::Error& err :
       {store_.InstallBootstrapVerified(boot).error(),
        store_.RequireCurrentBootstrapVerified(boot).error(),
        store_.withCurrent(store_.currentBootstrapVerified(boot), work).error(),
        store_.InstallBootstrapVerified(BootstrapOf(WithBundleRevision(2))).error()}) {
    EXPECT_TRUE(err.SameAs(errTrustResetRequired)) << err.Message();
    EXPECT_EQ(err.Message(), "Registry authority trust reset required");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(Generation(*vault_), 1u);
}

TEST_F(StoreTest, ExpiredStoredAuthorityWaitsForANewerOne) {
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  // Both the manifest and the update need a later expiry: with only one extended, the newer
  // deployment would still carry a lapsed part at the clock time set below.
  const auto longer = [](uint64_t& expires) { expires += 7 * kDayMS; };
  Deployment newer = MakeDeployment({
      .edit_manifest =
          [&](auto& m) {
            m.ManifestRevision = 2;
            longer(m.ExpiresAtMS);
          },
      .edit_update = [&](auto& u) { longer(u.ExpiresAtMS); },
  });
  // One millisecond past the first manifest's expiry. From here the old trust fails its own
  // evaluation and is unavailable, while the newer one evaluates but does not match the record and
  // so is reported as changed.
  wall_.SetMS(d_.manifest.ExpiresAtMS + 1);
  EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(BootstrapOf(d_)),
               ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(BootstrapOf(newer)), ErrAuthorityChanged);
  // An expired record can still be replaced by a newer authority. If expiry blocked the install
  // too, the audience could never recover.
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(newer)));
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(BootstrapOf(newer)));
}

// An evaluator that gives the readings of `views` in turn, the last one from then on.
authorityEvaluator Sequence(std::vector<authorityEvaluator> views) {
  // The counter is shared, so copies of the returned evaluator go on from the same position
  // instead of each starting over.
  auto calls = std::make_shared<size_t>(0);
  return [views = std::move(views), calls] {
    // With two views, successive calls use index 0, 1, 1 and so on. The vector must not be empty:
    // size() - 1 would wrap round and the index would be out of range.
    const size_t i = std::min((*calls)++, views.size() - 1);
    return views[i]();
  };
}

// Its message matches none of the errors expected by the tests, so a caller that passed the
// evaluator's failure straight through would be noticed.
authorityEvaluator Failing() {
  return []() -> base::Result<authorityReading> { return base::Fail("view failed"); };
}

TEST_F(StoreTest, AuthorityThatChangesBetweenEvaluationsIsRefused) {
  const authorityEvaluator current = store_.currentBootstrapVerified(BootstrapOf(d_));
  const authorityEvaluator newer =
      store_.currentBootstrapVerified(BootstrapOf(WithBundleRevision(2)));
  ASSERT_TRUE(store_.installCurrent(current));

  // The first evaluation matches the stored record and the second does not. A failure in the
  // second evaluation is reported as a change as well; only when the first one fails is the
  // authority simply unavailable.
  EXPECT_ERROR(store_.requireCurrent(Sequence({current, newer})), ErrAuthorityChanged);
  EXPECT_ERROR(store_.requireCurrent(Sequence({current, Failing()})), ErrAuthorityChanged);
  EXPECT_ERROR(store_.requireCurrent(Failing()), ErrCurrentAuthorityUnavailable);
  // The identical install re-evaluates before it answers.
  EXPECT_ERROR(store_.installCurrent(Sequence({current, newer})), ErrVerifiedAuthorityRejected);
  // Installing has one error for both cases, a failed evaluation and one that no longer agrees
  // with the first.
  EXPECT_ERROR(store_.installCurrent(Failing()), ErrVerifiedAuthorityRejected);
}

TEST_F(StoreTest, CommitRunsOnlyThroughItsGuard) {
  const authorityEvaluator current = store_.currentBootstrapVerified(BootstrapOf(d_));
  const authorityEvaluator newer =
      store_.currentBootstrapVerified(BootstrapOf(WithBundleRevision(2)));
  // The guard's evaluation no longer gives the authority about to be written: the vault's refusal
  // comes back and nothing is stored.
  auto refused = store_.installCurrent(Sequence({current, newer}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "portable vault commit gate closed");
  EXPECT_FALSE(vault_->Get(authorityRecordID("tw-registry-test")));

  // A commit that expects the record absent after another writer stored it.
  ASSERT_TRUE(store_.installCurrent(current));
  auto reading = newer();
  ASSERT_TRUE(reading);
  // Calls the commit step directly, with nullopt as the expected earlier record although revision
  // 1 is stored. The guard's evaluator agrees with the record being written, so the conflict comes
  // from the expectation and not from the guard. Revision 1 must survive.
  EXPECT_ERROR(store_.commitCurrent(std::nullopt, authorityRecordID("tw-registry-test"), 2,
                                    *cspwire::MarshalExact(reading->record), reading->t, newer,
                                    reading->record),
               ErrAuthorityCASConflict);
  EXPECT_EQ(Stored()->BundleRevision, 1u);
}

TEST_F(StoreTest, ReenteringTheStoreFailsInsteadOfDeadlocking) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  auto copy = store_.WithTimeSource(wall_.Source());
  ASSERT_TRUE(copy);
  // Built separately over the same vault. Re-entry has to be detected here too, so the marker
  // cannot belong to a single Store object; otherwise the nested call would wait for a lock its
  // own caller holds.
  auto second = Store::newWithClocks(vault_.get(), Clocks());
  ASSERT_TRUE(second);

  const std::vector<std::pair<const char*, std::function<base::Status()>>> inner = {
      {"same store", [&] { return store_.RequireCurrentBootstrapVerified(boot); }},
      {"time-bound copy", [&] { return copy->RequireCurrentBootstrapVerified(boot); }},
      {"second store over the vault",
       [&]() -> base::Status {
         auto installed = second->InstallBootstrapVerified(boot);
         if (!installed) return base::Fail(installed.error());
         return base::Ok();
       }},
  };
  for (const auto& [name, call] : inner) {
    auto outer = WithinBound([&] {
      // The inner call's status is returned as the work's own result, and withCurrent passes that
      // on unchanged, so the re-entry error can be checked on the outer status.
      return store_.withCurrent(store_.currentBootstrapVerified(boot),
                                [&](continuous::WallTime) { return call(); });
    });
    ASSERT_FALSE(*outer) << name;
    EXPECT_TRUE(outer->error().SameAs(ErrAuthorityStoreReentered)) << name;
  }

  // A time source that calls the store, read in the first evaluation and inside the commit guard.
  std::vector<base::Status> seen;
  // The nested call's failure is only recorded, and a valid time is still returned. The outer
  // install can therefore succeed, which shows that a refused re-entry does not spoil the
  // operation in progress.
  auto meddling = store_.WithTimeSource(Scripted([&] {
    seen.push_back(store_.RequireCurrentBootstrapVerified(boot));
    return WallMS(kDefaultNowMS);
  }));
  ASSERT_TRUE(meddling);
  auto installed = WithinBound(
      [&] { return meddling->InstallBootstrapVerified(BootstrapOf(WithBundleRevision(2))); });
  ASSERT_TRUE(*installed) << installed->error().Message();
  // One reading comes from the first evaluation and one from the commit guard. Both happen while
  // the store is held, so both nested calls must be refused.
  ASSERT_EQ(seen.size(), 2u);
  for (const base::Status& st : seen) EXPECT_TRUE(st.error().SameAs(ErrAuthorityStoreReentered));

  // The lock and the marker are released on the way out.
  EXPECT_TRUE(store_.RequireCurrentBootstrapVerified(BootstrapOf(WithBundleRevision(2))));
}

TEST_F(StoreTest, ConcurrentInstallsAndWorkAreSerialised) {
  constexpr uint64_t kRevisions = 6;
  std::vector<VerifiedRegistryBootstrapTrust> trusts;
  for (uint64_t r = 1; r <= kRevisions; ++r) trusts.push_back(BootstrapOf(WithBundleRevision(r)));
  // Revision 1 is in place before the threads start, so the work threads always find a record and
  // can dereference Stored().
  ASSERT_TRUE(store_.InstallBootstrapVerified(trusts[0]));

  std::atomic<int> written = 0, unexpected = 0, torn = 0;
  std::vector<std::thread> threads;
  for (uint64_t r = kRevisions; r >= 2; --r) {
    // r is captured by value because the loop goes on changing it. The other captures are
    // references to locals that outlive the threads, which are joined before the function returns.
    threads.emplace_back([&, r] {
      auto installed = store_.InstallBootstrapVerified(trusts[r - 1]);
      if (installed) {
        // A lower revision that arrives after a higher one is refused as a rollback. That is an
        // ordinary outcome of the race and is counted neither as written nor as unexpected.
        ++written;
      } else if (!base::Is(installed.error(), ErrAuthorityRollback)) {
        ++unexpected;
      }
    });
    // Work under whatever is current: while it runs, no install may replace the record it saw.
    threads.emplace_back([&] {
      for (const auto& trust : trusts) {
        (void)store_.withCurrent(store_.currentBootstrapVerified(trust), [&](continuous::WallTime) {
          const uint64_t seen = Stored()->BundleRevision;
          for (int i = 0; i < 20; ++i) {
            // Reads the record again while the work holds the store. A different revision would
            // mean that an install had slipped in beneath running work.
            if (Stored()->BundleRevision != seen) ++torn;
          }
          return base::Ok();
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(torn, 0);
  // The highest revision is above whatever is stored when its turn comes, so it always gets in and
  // is the final value whatever the thread order.
  EXPECT_EQ(Stored()->BundleRevision, kRevisions);
  // Each install that went through raised the revision and wrote once.
  EXPECT_GE(written, 1);
  EXPECT_LE(written, static_cast<int>(kRevisions - 1));
  // The first install made generation 1 and each later write adds one. If revision 6 goes first,
  // written is 1 and the generation is 2; if 2 to 6 arrive in rising order, written is 5 and the
  // generation is 6.
  EXPECT_EQ(Generation(*vault_), static_cast<uint64_t>(written + 1));
}

TEST_F(StoreTest, TimeSources) {
  EXPECT_EQ(store_.RequestTime(), store_.TimeNow());
  EXPECT_EQ(store_.TimeNow(), WallMS(kDefaultNowMS));

  TestWall lower(kDefaultNowMS - 1000), upper(kDefaultNowMS + 1000);
  // The lower source answers RequestTime and the upper one TimeNow, so a bounded copy can report
  // two different times. The original store keeps its own clock, as the checks on store_ below
  // confirm.
  auto bounded = store_.WithTimeBounds(lower.Source(), upper.Source());
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->RequestTime(), WallMS(kDefaultNowMS - 1000));
  EXPECT_EQ(bounded->TimeNow(), WallMS(kDefaultNowMS + 1000));
  EXPECT_EQ(store_.TimeNow(), WallMS(kDefaultNowMS));
  EXPECT_EQ(store_.RequestTime(), WallMS(kDefaultNowMS));

  auto single = store_.WithTimeSource(upper.Source());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->RequestTime(), single->TimeNow());
  EXPECT_EQ(single->TimeNow(), WallMS(kDefaultNowMS + 1000));

  // A default-constructed store has no clock and answers with the zero WallTime instead of
  // failing. It cannot be given a time source afterwards either.
  const Store empty;
  EXPECT_EQ(empty.TimeNow(), continuous::WallTime{});
  EXPECT_EQ(empty.RequestTime(), continuous::WallTime{});
  EXPECT_ERROR(empty.WithTimeSource(upper.Source()), ErrOwnerTimeSourceUnavailable);
  EXPECT_ERROR(store_.WithTimeSource(nullptr), ErrOwnerTimeSourceUnavailable);
  // Both bounds are required. A missing one is an error and is not filled in from the other.
  EXPECT_ERROR(store_.WithTimeBounds(lower.Source(), nullptr), ErrOwnerTimeSourceUnavailable);
  EXPECT_ERROR(store_.WithTimeBounds(nullptr, upper.Source()), ErrOwnerTimeSourceUnavailable);
}

TEST_F(StoreTest, NoKnownTimeNoAuthority) {
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  // A wall reading of zero means that the time is not known. The trust and the record are
  // unchanged, but no expiry can be judged, so checking and installing are both refused.
  TestWall unknown(0);
  auto blind = store_.WithTimeSource(unknown.Source());
  ASSERT_TRUE(blind);
  EXPECT_ERROR(blind->RequireCurrentBootstrapVerified(boot), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(blind->InstallBootstrapVerified(BootstrapOf(WithBundleRevision(2))),
               ErrVerifiedAuthorityRejected);
  EXPECT_ERROR(blind->InstallProducerVerified(ProducerOf(d_)), ErrVerifiedAuthorityRejected);
}

TEST_F(StoreTest, EmptyStoreRefusesEverything) {
  const Store empty;
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d_);
  EXPECT_ERROR(empty.InstallBootstrapVerified(boot), ErrVerifiedAuthorityRejected);
  EXPECT_ERROR(empty.RequireCurrentBootstrapVerified(boot), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(empty.WithCurrentProducerVerified(ProducerOf(d_),
                                                 [](continuous::WallTime) { return base::Ok(); }),
               ErrCurrentAuthorityUnavailable);
  // Its views say why without a store.
  EXPECT_ERROR(empty.currentBootstrapVerified(boot)(), ErrBootstrapStoreUnavailable);
  EXPECT_ERROR(empty.currentProducerVerified(ProducerOf(d_))(), ErrProducerAuthorityRejected);
  // A null callback is refused even on a working store with a current authority, so it never gets
  // as far as being called.
  EXPECT_ERROR(store_.withCurrent(store_.currentBootstrapVerified(boot), nullptr),
               ErrCurrentAuthorityUnavailable);
  // A usable bounded context gets past the attempt's own checks; then the store is what is
  // missing, and the work does not run.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  bool ran = false;
  EXPECT_ERROR(empty.withCurrentBoundedAttempt(ctx, empty.currentBootstrapVerified(boot),
                                               [&](continuous::WallTime) {
                                                 ran = true;
                                                 return base::Ok();
                                               }),
               ErrCurrentAuthorityUnavailable);
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, BootstrapNoLongerCurrentAtTheCopysTime) {
  // The carried update lapses after two days while root, manifest and bundle hold for a week.
  Deployment d =
      MakeDeployment({.edit_update = [](auto& u) { u.ExpiresAtMS = u.IssuedAtMS + 2 * kDayMS; }});
  VerifiedRegistryBootstrapTrust boot = BootstrapOf(d);
  ASSERT_TRUE(store_.InstallBootstrapVerified(boot));
  // Three days on, the update has been out of date for a day while the other parts still hold.
  // Asking the store gives the general unavailable error; the view itself names the bootstrap
  // rejection.
  TestWall later(kDefaultNowMS + 3 * kDayMS);
  auto fixed = store_.WithTimeSource(later.Source());
  ASSERT_TRUE(fixed);
  EXPECT_ERROR(fixed->RequireCurrentBootstrapVerified(boot), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(fixed->currentBootstrapVerified(boot)(), ErrBootstrapAuthorityRejected);
  EXPECT_EQ(Generation(*vault_), 1u);
  // The stored record still decodes at the later time, so the refusals above come from evaluating
  // the carried trust and not from the record.
  EXPECT_TRUE(decodeAuthority(later.Source()->Now(), "tw-registry-test",
                              *vault_->Get(authorityRecordID("tw-registry-test"))));
}

TEST_F(StoreTest, BootstrapAndProducerViewsShareOneRecord) {
  ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  cspconnectioninfo::VerifiedProducerTrust producer = ProducerOf(d_);
  EXPECT_TRUE(store_.RequireCurrentProducerVerified(producer));
  // The producer was built from the same deployment and yields the same authority, so this is an
  // identical install and the generation stays at 1.
  auto installed = store_.InstallProducerVerified(producer);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(Generation(*vault_), 1u);
  bool ran = false;
  EXPECT_TRUE(store_.WithCurrentProducerVerified(producer, [&](continuous::WallTime t) {
    ran = t == WallMS(kDefaultNowMS);
    return base::Ok();
  }));
  EXPECT_TRUE(ran);
  // A producer whose authority is newer is not yet current, and installs as an advance.
  cspconnectioninfo::VerifiedProducerTrust newer = ProducerOf(WithBundleRevision(2));
  EXPECT_ERROR(store_.RequireCurrentProducerVerified(newer), ErrAuthorityChanged);
  ASSERT_TRUE(store_.InstallProducerVerified(newer));
  // An advance made through the producer view also makes the older bootstrap trust out of date,
  // since both are measured against the same record.
  EXPECT_ERROR(store_.RequireCurrentBootstrapVerified(BootstrapOf(d_)), ErrAuthorityChanged);
}

class BoundedAttemptTest : public AuthorityStoreTest {
 protected:
  // The base set-up has to run first because the install uses the store it prepares. A fatal
  // failure here keeps the test body from running, so the tests can rely on a stored record.
  void SetUp() override {
    AuthorityStoreTest::SetUp();
    ASSERT_TRUE(store_.InstallBootstrapVerified(BootstrapOf(d_)));
  }

  // A context whose deadline lies `left` ahead on the store's continuous clock, which stands
  // still, so that the bound is judged exactly.
  std::pair<base::Context, base::CancelFunc> Bounded(std::chrono::nanoseconds left) const {
    return continuous::WithTimeout(*continuous_, base::Context::Background(), left);
  }

  base::Status Attempt(const base::Context& ctx, const AuthorityCallback& fn) const {
    return store_.withCurrentBoundedAttempt(ctx, store_.currentBootstrapVerified(BootstrapOf(d_)),
                                            fn);
  }
};

TEST_F(BoundedAttemptTest, DeadlineMustLieWithinTenSeconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  int runs = 0;
  const AuthorityCallback work = [&](continuous::WallTime) {
    ++runs;
    return base::Ok();
  };
  // The limit is inclusive: exactly ten seconds is accepted. One nanosecond more is refused below,
  // as are a deadline that is just reached and one already past.
  auto [exact, cancel_exact] = Bounded(seconds(10));
  EXPECT_TRUE(Attempt(exact, work));
  EXPECT_EQ(runs, 1);

  for (nanoseconds left : {seconds(10) + nanoseconds(1), nanoseconds(0), nanoseconds(-1)}) {
    auto [ctx, cancel] = Bounded(left);
    EXPECT_ERROR(Attempt(ctx, work), ErrBoundedAttemptUnavailable);
  }
  // The background context has no deadline, so nothing would bound the attempt; that is refused
  // like a deadline too far away.
  EXPECT_ERROR(Attempt(base::Context::Background(), work), ErrBoundedAttemptUnavailable);
  auto [ended, end] = Bounded(seconds(5));
  end();
  EXPECT_ERROR(Attempt(ended, work), ErrBoundedAttemptUnavailable);
  auto [fine, cancel_fine] = Bounded(seconds(5));
  EXPECT_ERROR(Attempt(fine, nullptr), ErrBoundedAttemptUnavailable);
  // Still 1 from the accepted attempt, so none of the refused ones started the work.
  EXPECT_EQ(runs, 1);
}

TEST_F(BoundedAttemptTest, ContextThatEndsBeforeTheWorkStartsRunsNoWork) {
  auto [ctx, cancel] = Bounded(std::chrono::seconds(5));
  // The context ends while the authority is evaluated, after the entry checks passed.
  std::atomic<int> reads = 0;
  auto ending = store_.WithTimeSource(Scripted([&, cancel = cancel] {
    // Cancels during the second evaluation, the last step before the work. The context was alive
    // at entry, so it has to be looked at again after the evaluation or the work would start under
    // an ended context.
    if (++reads == 2) cancel();
    return WallMS(kDefaultNowMS);
  }));
  ASSERT_TRUE(ending);
  bool ran = false;
  auto st = ending->withCurrentBoundedAttempt(
      ctx, ending->currentBootstrapVerified(BootstrapOf(d_)), [&](continuous::WallTime) {
        ran = true;
        return base::Ok();
      });
  ASSERT_FALSE(st);
  // The bare error is expected, not a joined one: the attempt never began, so there is no failure
  // of the work to report with it.
  EXPECT_TRUE(st.error().SameAs(ErrBoundedAttemptUnavailable));
  EXPECT_FALSE(ran);
}

TEST_F(BoundedAttemptTest, FailedAttemptJoinsItsCauses) {
  auto [ctx, cancel] = Bounded(std::chrono::seconds(5));
  const base::Error mine("dial failed");
  auto st = Attempt(ctx, [&](continuous::WallTime) { return base::Fail(mine); });
  ASSERT_FALSE(st);
  // The order is fixed: the general failure first, then the work's own error. The joined message
  // puts them on separate lines in that order.
  ASSERT_EQ(st.error().Causes().size(), 2u);
  EXPECT_EQ(st.error().Causes()[0].Message(), "bounded Registry authority attempt failed");
  EXPECT_TRUE(st.error().Causes()[1].SameAs(mine));
  EXPECT_EQ(st.error().Message(), "bounded Registry authority attempt failed\ndial failed");

  // The context ends while the attempt runs: its reason joins, even though the work succeeded.
  auto [ending, end] = Bounded(std::chrono::seconds(5));
  st = Attempt(ending, [&](continuous::WallTime) {
    end();
    return base::Ok();
  });
  ASSERT_FALSE(st);
  // Is searches the joined causes, so a caller can test for the general failure or for the
  // cancellation without knowing the order.
  EXPECT_TRUE(base::Is(st.error(), ErrBoundedAttemptFailed));
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
}

TEST_F(BoundedAttemptTest, AuthorityIsCheckedAgainAfterTheAttempt) {
  auto [ctx, cancel] = Bounded(std::chrono::seconds(5));
  std::atomic<int> reads = 0;
  auto counting = store_.WithTimeSource(Scripted([&] {
    ++reads;
    return WallMS(kDefaultNowMS);
  }));
  ASSERT_TRUE(counting);
  EXPECT_TRUE(
      counting->withCurrentBoundedAttempt(ctx, counting->currentBootstrapVerified(BootstrapOf(d_)),
                                          [](continuous::WallTime) { return base::Ok(); }));
  // Two evaluations precede the work, as with unbounded work, and a third follows it. The extra
  // one finds an authority that lapsed or changed while the attempt ran.
  EXPECT_EQ(reads, 3);

  // The work itself moves the stored record (the vault may be written under the lock).
  const authorityRecord stored = *Stored();
  authorityRecord moved = stored;
  // The manifest and bundle revisions are left as they were, so the check after the attempt must
  // compare more than revision numbers to notice the move.
  moved.InstalledAtMS += 1;
  moved.ManifestExpiresAtMS -= 1;
  // The work reports success and the context is still live, so the error can only come from the
  // check made afterwards.
  EXPECT_ERROR(Attempt(ctx,
                       [&](continuous::WallTime) {
                         PutRaw(authorityRecordID("tw-registry-test"),
                                *cspwire::MarshalExact(moved));
                         return base::Ok();
                       }),
               ErrAuthorityChangedDuringBoundedAttempt);
}

}  // namespace
}  // namespace cspregistrytrust
