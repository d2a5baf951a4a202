/*
 * Opens real packages in temporary directories and checks what the caller sees: the text of a
 * refused open, the directories left on disk, the operation gate, the joined result of Close, and
 * the times the package reports. The start-up cases are table rows that alter the root or the
 * configuration before one shared test body opens the package. The remaining tests drive an open
 * package through the fixture's fake clocks and end it with Close, which waits for the operations
 * still in flight. Tests that hold an operation must therefore release it before Close, or from
 * another thread while Close waits.
 */
#include "companion-e2ee/csplinkruntime/local_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/csplinkruntime/attempt_store_fixture.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/package_directories.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspvault/test_dir.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/scale/scale.h"

namespace csplinkruntime {
namespace {

using testing::PackageFixture;

namespace fs = std::filesystem;

// The tests recognise these errors by identity, through SameAs and Is, so each has to be one
// lasting object and not merely an equal text.
const base::Error& kFirstPoison = base::Sentinel("first poisoning failure");
const base::Error& kAttemptEndLost = base::Sentinel("attempt end not recorded");

// Reduces a result to one string, so that a comparison covers success ("ok") and the exact refusal
// text at once and a mismatch prints the actual message.
std::string Message(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Message(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask keeps the
// set-ID and sticky bits along with the permissions, so a directory of mode 01700 does not pass
// for 0700. If lstat fails, the test is marked failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order; callers compare whole lists or rely on
// positions.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One start-up case of the package: what is done to the root before the open, how the
// configuration differs, the text the open gives ("ok" for an open package), and what must hold
// afterwards.
struct OpenCase {
  std::string name;
  // Runs after the fixture has built a working root and Config() has been filled in, and before
  // the open. It may be null when nothing differs.
  std::function<void(PackageFixture&, LocalPackageConfig&)> prepare;
  std::string want;
  // Runs whether or not the open succeeded. After a success the package is still open at that
  // point, so its own run directory is present. It may be null.
  std::function<void(PackageFixture&)> check;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The table's lambdas are not members and receive only a PackageFixture reference. They cast it
// down to this class to reach the protected paths through public accessors, which is valid because
// the test body passes its own fixture object.
class LocalLinkPackageOpen : public PackageFixture, public ::testing::WithParamInterface<OpenCase> {
 public:
  const std::string& root() const { return root_; }
  void SetRoot(std::string root) { root_ = std::move(root); }
  std::string Dir(const std::string& name) const { return dir_ / name; }
  base::FakeRandom& random() { return random_; }
};

TEST_P(LocalLinkPackageOpen, Opens) {
  const OpenCase& c = GetParam();
  LocalPackageConfig config = Config();
  // Works on the local copy of the configuration, so a case can change the disk, the configuration
  // or both without touching the next case.
  if (c.prepare) c.prepare(*this, config);
  auto package = Open(config);
  EXPECT_EQ(Message(package), c.want);
  if (package) {
    EXPECT_TRUE(runDirectoryName(fs::path((*package)->RunRoot()).filename().string()));
    EXPECT_TRUE(fs::is_directory((*package)->RunRoot()));
    EXPECT_EQ(ModeOf((*package)->RunRoot()), 0700u);
  }
  // Has to come before Close: a case that lists the run directory counts the live package's entry
  // as well.
  if (c.check) c.check(*this);
  if (package) {
    const std::string run_root = (*package)->RunRoot();
    EXPECT_TRUE((*package)->Close());
    EXPECT_FALSE(fs::exists(run_root));
  }
}

const std::string kConfig = "portable local Link package configuration rejected";
const std::string kRoot = "portable package root rejected";
const std::string kReal = "portable package root must be an existing real directory";
const std::string kPrivate = "portable package private directory rejected";
const std::string kStaleName = "run-0123456789abcdef0123456789abcdef";

// The configuration stores only a pointer, so the gates are static and outlive the call. The mode
// is also the index, which limits it to 0 through 3; each mode has its own gate, so setting one
// leaves a pointer to another unchanged.
void Gate(uint8_t mode, LocalPackageConfig& c) {
  static cspfeature::Gate gates[4];
  gates[mode].mode = mode;
  c.Gate = &gates[mode];
}

// A fresh empty root, so that a refusal can be seen to have created nothing.
void FreshRoot(PackageFixture& f, LocalPackageConfig& c) {
  auto& p = static_cast<LocalLinkPackageOpen&>(f);
  const std::string fresh = p.Dir("fresh");
  fs::create_directory(fresh);
  // The mode is set explicitly because the one from create_directory depends on the umask;
  // permissions can then not be what causes the refusal.
  chmod(fresh.c_str(), 0700);
  c.Root = fresh;
}

// Each case departs from a setup that opens, and the expected text tells which check stopped it.
// Pairs of cases mark the limits. Roots of mode 0775 and 0757 are refused for a write bit of the
// group (020) or of others (002), while 0755 has neither and opens. A clock at the zero time or
// one second before 1970 is refused, while one nanosecond after it is enough.
INSTANTIATE_TEST_SUITE_P(
    Edges, LocalLinkPackageOpen,
    ::testing::Values(
        OpenCase{"no_gate", [](auto& f, auto& c) { FreshRoot(f, c), c.Gate = nullptr; }, kConfig,
                 [](auto& f) {
                   // The refused configuration must leave the root untouched, so not even the data
                   // and run directories may appear.
                   EXPECT_TRUE(Entries(static_cast<LocalLinkPackageOpen&>(f).Dir("fresh")).empty());
                 }},
        OpenCase{"gate_mode_0", [](auto& f, auto& c) { FreshRoot(f, c), Gate(0, c); }, kConfig,
                 [](auto& f) {
                   EXPECT_TRUE(Entries(static_cast<LocalLinkPackageOpen&>(f).Dir("fresh")).empty());
                 }},
        OpenCase{"gate_mode_1", [](auto& f, auto& c) { FreshRoot(f, c), Gate(1, c); }, kConfig,
                 nullptr},
        OpenCase{"gate_mode_3", [](auto& f, auto& c) { FreshRoot(f, c), Gate(3, c); }, kConfig,
                 nullptr},
        OpenCase{"gate_mode_2", [](auto&, auto& c) { Gate(2, c); }, "ok", nullptr},
        OpenCase{"empty_root", [](auto&, auto& c) { c.Root.clear(); }, kConfig, nullptr},
        OpenCase{"empty_passphrase", [](auto&, auto& c) { c.Passphrase.clear(); }, kConfig,
                 nullptr},
        OpenCase{"file_system_root", [](auto&, auto& c) { c.Root = "/"; }, kRoot, nullptr},
        OpenCase{"cleans_to_root", [](auto&, auto& c) { c.Root = "/tmp/../"; }, kRoot, nullptr},
        OpenCase{"root_is_a_link",
                 [](auto& f, auto& c) {
                   auto& p = static_cast<LocalLinkPackageOpen&>(f);
                   // The link points to the fixture's good root, so the refusal can only be due to
                   // the link itself.
                   fs::create_directory_symlink(p.root(), p.Dir("link"));
                   c.Root = p.Dir("link");
                 },
                 kReal, nullptr},
        OpenCase{"root_is_a_file",
                 [](auto& f, auto& c) {
                   auto& p = static_cast<LocalLinkPackageOpen&>(f);
                   std::ofstream(p.Dir("file")) << "x";
                   c.Root = p.Dir("file");
                 },
                 kReal, nullptr},
        OpenCase{"root_missing",
                 [](auto& f, auto& c) { c.Root = static_cast<LocalLinkPackageOpen&>(f).Dir("none"); },
                 kReal, nullptr},
        OpenCase{
            "root_0775",
            [](auto& f, auto&) { chmod(static_cast<LocalLinkPackageOpen&>(f).root().c_str(), 0775); },
            kReal, nullptr},
        OpenCase{
            "root_0757",
            [](auto& f, auto&) { chmod(static_cast<LocalLinkPackageOpen&>(f).root().c_str(), 0757); },
            kReal, nullptr},
        OpenCase{
            "root_0755",
            [](auto& f, auto&) { chmod(static_cast<LocalLinkPackageOpen&>(f).root().c_str(), 0755); },
            "ok", nullptr},
        OpenCase{"data_0750_not_repaired",
                 [](auto& f, auto&) {
                   chmod((static_cast<LocalLinkPackageOpen&>(f).root() + "/data").c_str(), 0750);
                 },
                 kPrivate,
                 [](auto& f) {
                   // The open reports the wrong mode and leaves it as it found it; it does not
                   // tighten 0750 to 0700.
                   EXPECT_EQ(ModeOf(static_cast<LocalLinkPackageOpen&>(f).root() + "/data"), 0750u);
                 }},
        OpenCase{"run_is_a_link",
                 [](auto& f, auto&) {
                   auto& p = static_cast<LocalLinkPackageOpen&>(f);
                   // The real run directory has to go first, since a link cannot be created under
                   // a name that exists.
                   fs::remove_all(p.Run());
                   fs::create_directory(p.Dir("elsewhere"));
                   // With the target at 0700, the link is the only thing left to object to.
                   chmod(p.Dir("elsewhere").c_str(), 0700);
                   fs::create_directory_symlink(p.Dir("elsewhere"), p.Run());
                 },
                 kPrivate, nullptr},
        OpenCase{"file_named_like_a_run_directory",
                 [](auto& f, auto&) {
                   // The name has the exact form of a run directory, but the entry is a regular
                   // file, so start-up cleanup stops instead of deleting it.
                   std::ofstream(static_cast<LocalLinkPackageOpen&>(f).Run() + "/" + kStaleName) << "x";
                 },
                 "portable package run remnant rejected",
                 [](auto& f) {
                   // The vault was closed again: its lock is free for the next open.
                   auto again = f.Open(f.Config());
                   // Getting the same text again also shows that the first attempt left the file
                   // in place.
                   EXPECT_EQ(Message(again), "portable package run remnant rejected");
                 }},
        OpenCase{"upper_case_name_left_alone",
                 [](auto& f, auto&) {
                   // Run directory names use lower-case hexadecimal digits, so this one does not
                   // match and cleanup passes over it.
                   fs::create_directory(static_cast<LocalLinkPackageOpen&>(f).Run() +
                                        "/run-0123456789ABCDEF0123456789ABCDEF");
                 },
                 "ok",
                 [](auto& f) {
                   EXPECT_TRUE(fs::exists(static_cast<LocalLinkPackageOpen&>(f).Run() +
                                          "/run-0123456789ABCDEF0123456789ABCDEF"));
                 }},
        OpenCase{"stale_run_removed_link_target_kept",
                 [](auto& f, auto&) {
                   auto& p = static_cast<LocalLinkPackageOpen&>(f);
                   const std::string stale = p.Run() + "/" + kStaleName;
                   // Nested content makes sure the stale directory is removed as a tree; removing
                   // an empty directory would not be enough.
                   fs::create_directories(stale + "/deep");
                   std::ofstream(stale + "/deep/file") << "old";
                   std::ofstream(p.Dir("target")) << "keep";
                   // This link to a file and the directory link below must be removed as links.
                   // Following either would delete data outside the run directory.
                   fs::create_symlink(p.Dir("target"), stale + "/link");
                   fs::create_directory(p.Dir("target-dir"));
                   std::ofstream(p.Dir("target-dir") + "/inside") << "keep";
                   fs::create_directory_symlink(p.Dir("target-dir"), stale + "/dir-link");
                   std::ofstream(p.Run() + "/unrelated") << "stay";
                 },
                 "ok",
                 [](auto& f) {
                   auto& p = static_cast<LocalLinkPackageOpen&>(f);
                   EXPECT_FALSE(fs::exists(p.Run() + "/" + kStaleName));
                   EXPECT_TRUE(fs::exists(p.Dir("target")));
                   EXPECT_TRUE(fs::exists(p.Dir("target-dir") + "/inside"));
                   const auto names = Entries(p.Run());
                   // The two entries are the open package's new run directory and the unrelated
                   // file. Sorting puts "run-" before "unrelated", which fixes the positions
                   // checked next.
                   ASSERT_EQ(names.size(), 2u);
                   EXPECT_TRUE(runDirectoryName(names[0]));
                   EXPECT_EQ(names[1], "unrelated");
                 }},
        OpenCase{"clock_zero",
                 [](auto&, auto& c) { c.Now = [] { return continuous::WallTime(); }; },
                 "portable local Link clock rejected", nullptr},
        OpenCase{
            "clock_before_1970",
            [](auto&,
               auto& c) { c.Now = [] { return continuous::WallTime(std::chrono::seconds(-1)); }; },
            "portable local Link clock rejected", nullptr},
        OpenCase{
            "clock_at_1970",
            [](auto&,
               auto&
                   c) { c.Now = [] { return continuous::WallTime(std::chrono::nanoseconds(1)); }; },
            "ok", nullptr},
        OpenCase{
            "vault_missing",
            [](auto& f,
               auto&) { fs::remove_all(static_cast<LocalLinkPackageOpen&>(f).root() + "/data/vault"); },
            "portable local Link Vault does not exist", nullptr},
        OpenCase{"existing_vault_opened_when_create_is_asked",
                 [](auto&, auto& c) { c.CreateVault = true; }, "ok", nullptr},
        OpenCase{"weak_comparand",
                 [](auto&, auto& c) { c.WeakComparands = {"Correct Horse Battery Staple"}; },
                 "trivial vault passphrase rejected", nullptr}));

TEST(PackageDirectories, RunDirectoriesAreRemovedOnlyInsideTheirRoot) {
  cspvault::testDir dir;
  const std::string run = dir / "run";
  fs::create_directory(run);
  // The last component is a well-formed run name, so the refusal comes from where the path leads:
  // the parent step takes it out of the run folder.
  EXPECT_EQ(Message(removeRunRoot(run, run + "/../" + kStaleName)),
            "portable package run cleanup escaped its root");
  // This path stays inside the folder, but its name is not that of a run directory; it gets the
  // same refusal.
  EXPECT_EQ(Message(removeRunRoot(run, run + "/other")),
            "portable package run cleanup escaped its root");
  // Nothing exists under this name yet, and an absent target counts as removed.
  EXPECT_EQ(Message(removeRunRoot(run, run + "/" + kStaleName)), "ok");
  EXPECT_EQ(Message(removeRunRoot("", run + "/" + kStaleName)),
            "portable package run cleanup rejected");
  // Now a regular file holds the name, which is refused and not deleted.
  std::ofstream(run + "/" + kStaleName) << "x";
  EXPECT_EQ(Message(removeRunRoot(run, run + "/" + kStaleName)),
            "portable package run cleanup target rejected");
}

TEST(PackageDirectories, EightCollisionsInARow) {
  cspvault::testDir dir;
  const std::string run = dir / "run";
  fs::create_directory(run);
  // One name takes 16 random bytes, written as 32 hexadecimal digits. Here every byte is 0x3C, so
  // the occupied directory is "run-" followed by "3c" sixteen times.
  const base::Bytes name(16, 0x3C);
  fs::create_directory(run + "/run-" + base::HexEncode(name));
  base::Bytes prefix;
  // Eight copies make 128 bytes, so eight draws in a row yield the occupied name and creation
  // gives up.
  for (int i = 0; i < 8; ++i) prefix.insert(prefix.end(), name.begin(), name.end());
  base::FakeRandom colliding(prefix, 1);
  EXPECT_EQ(Message(createRunRoot(run, colliding)), "portable package run directory collision");
  // Seven copies make 112 bytes: seven draws collide and the eighth, past the prefix, gives a free
  // name. Together the two sources fix the limit at eight attempts.
  base::FakeRandom seven(base::Bytes(prefix.begin(), prefix.begin() + 7 * 16), 1);
  EXPECT_EQ(Message(createRunRoot(run, seven)), "ok");
}

using LocalLinkPackage = PackageFixture;

TEST_F(LocalLinkPackage, ASecondProcessFailsAtTheVaultLock) {
  auto package = Open();
  ASSERT_TRUE(package) << package.error().Message();
  const auto before = Entries(Run());
  // The child inherits a copy of the open package but tries its own open as a separate process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = Open();
    const bool locked = !second && second.error().Message().find("lock") != std::string::npos;
    // The verdict travels in the exit status, because a failed expectation in the child would not
    // reach the parent's test run. Leaving by _exit also skips destructors and fixture teardown,
    // which would otherwise close the inherited package and remove directories the parent still
    // uses.
    _exit(locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The failed open neither added a run directory nor swept away the one of the running package.
  EXPECT_EQ(Entries(Run()), before);
  EXPECT_TRUE((*package)->Close());
}

TEST_F(LocalLinkPackage, CloseTwiceGivesTheSameJoinedError) {
  auto package = Open();
  ASSERT_TRUE(package) << package.error().Message();
  const std::string run_root = (*package)->RunRoot();
  const base::Error& first = kFirstPoison;
  (*package)->poisonOperations(first);
  (*package)->poisonOperations(base::Error("second poisoning failure"));
  auto closed = (*package)->Close();
  ASSERT_FALSE(closed);
  // Joining one failure gives that failure back; with more, it is the first member.
  const auto& causes = closed.error().Causes();
  EXPECT_TRUE(closed.error().SameAs(first) || (!causes.empty() && causes[0].SameAs(first)));
  EXPECT_TRUE(base::Is(closed.error(), first));
  // Only the first poisoning failure is kept; the second leaves no trace in the message.
  EXPECT_EQ(closed.error().Message().find("second"), std::string::npos);
  auto again = (*package)->Close();
  ASSERT_FALSE(again);
  // The second Close returns the stored error itself and does not repeat the steps.
  EXPECT_TRUE(again.error().SameAs(closed.error()));
  EXPECT_FALSE(fs::exists(run_root));
}

TEST_F(LocalLinkPackage, CloseJoinsEveryFailureInOrder) {
  auto package = Open();
  ASSERT_TRUE(package) << package.error().Message();
  const std::string run_root = (*package)->RunRoot();
  (*package)->poisonOperations(kFirstPoison);
  // Something else took the run directory's place: its removal is refused, after the vault
  // was closed.
  fs::remove_all(run_root);
  // A regular file under the run directory's name makes the cleanup step fail, so Close has two
  // failures to report.
  std::ofstream(run_root) << "x";
  auto closed = (*package)->Close();
  ASSERT_FALSE(closed);
  const auto& causes = closed.error().Causes();
  // Exactly two causes: the poisoning failure, then the refused cleanup. Closing the vault in
  // between succeeded and adds none.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_TRUE(causes[0].SameAs(kFirstPoison));
  EXPECT_EQ(causes[1].Message(), "portable package run cleanup target rejected");
  EXPECT_TRUE((*package)->Close().error().SameAs(closed.error()));
  // The vault was closed: the package opens again.
  fs::remove(run_root);
  // The planted file had to be removed first, because a file named like a run directory stops an
  // open by itself.
  auto again = Open();
  EXPECT_TRUE(again) << again.error().Message();
}

// The operation gate.

using PackageOperationGate = PackageFixture;

TEST_F(PackageOperationGate, ACallerContextThatEndedIsRefusedAndLeavesNothingInFlight) {
  auto package = Open();
  ASSERT_TRUE(package);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Message((*package)->beginOperation(ctx)), "portable Link operation unavailable");
  EXPECT_EQ((*package)->operationsInFlight(), 0);
  // The package itself is open here; the answer is false because the context passed in has ended.
  EXPECT_FALSE((*package)->operationOpen(ctx));
  EXPECT_TRUE((*package)->Close());
}

TEST_F(PackageOperationGate, ReleasingTwiceCountsOnce) {
  auto package = Open();
  ASSERT_TRUE(package);
  auto a = (*package)->beginOperation(base::Context::Background());
  auto b = (*package)->beginOperation(base::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*package)->operationsInFlight(), 2);
  a->release();
  a->release();
  // If the second release counted too, this would read 0 while b is still running, and Close would
  // no longer wait for it.
  EXPECT_EQ((*package)->operationsInFlight(), 1);
  // Releasing ends the operation's context too, so work still holding that context sees that the
  // operation is over.
  EXPECT_TRUE(a->context.Done());
  b->release();
  EXPECT_TRUE((*package)->Close());
}

TEST_F(PackageOperationGate, TheCallersCancelEndsTheContextButDoesNotRelease) {
  auto package = Open();
  ASSERT_TRUE(package);
  auto [caller, cancel] = base::Context::WithCancel(base::Context::Background());
  auto op = (*package)->beginOperation(caller);
  ASSERT_TRUE(op);
  EXPECT_TRUE((*package)->operationOpen(op->context));
  cancel();
  EXPECT_TRUE(op->context.Done());
  // Cancelling tells the work to stop but does not say it has stopped, so the operation stays
  // counted until its holder releases it.
  EXPECT_EQ((*package)->operationsInFlight(), 1);
  op->release();
  EXPECT_EQ((*package)->operationsInFlight(), 0);
  EXPECT_TRUE((*package)->Close());
}

TEST_F(PackageOperationGate, PoisoningShutsAdmissions) {
  auto package = Open();
  ASSERT_TRUE(package);
  auto op = (*package)->beginOperation(base::Context::Background());
  ASSERT_TRUE(op);
  const base::Error& failure = kAttemptEndLost;
  (*package)->poisonOperations(failure);
  EXPECT_TRUE(op->context.Done());
  // The background context never ends, so this refusal comes from the package's state alone.
  EXPECT_FALSE((*package)->operationOpen(base::Context::Background()));
  {
    // operationOpenLocked requires the caller to hold this mutex. The block ends before the
    // operation is released, since no package lock may be held at that point.
    std::lock_guard lock((*package)->operationMutex());
    EXPECT_FALSE((*package)->operationOpenLocked(base::Context::Background()));
  }
  EXPECT_EQ(Message((*package)->beginOperation(base::Context::Background())),
            "portable Link operation unavailable");
  // Poisoning ends the context but not the count. Without this release the Close below would wait
  // forever, as both are on the same thread.
  op->release();
  auto closed = (*package)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), failure));
}

// Many threads begin and release while Close runs; Close returns only once the last admitted
// operation has been released, which each operation records just before it releases.
TEST_F(PackageOperationGate, CloseWaitsForTheLastReleaseFromManyThreads) {
  const int rounds = scale::Count(20);
  for (int round = 0; round < rounds; ++round) {
    auto opened = Open();
    ASSERT_TRUE(opened) << opened.error().Message();
    std::shared_ptr<LocalPackage> package = std::move(*opened);
    constexpr int kThreads = 4;
    std::atomic<int> admitted{0};
    std::atomic<int> released{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto held = package->beginOperation(base::Context::Background());
        // Counted only after the attempt to begin, so once all four threads are counted, their
        // long operations are decided before Close starts.
        ++started;
        if (!held) return;
        ++admitted;
        for (;;) {
          // Short operations keep hitting the gate while it shuts; the first refusal is how the
          // thread learns that Close has begun.
          auto short_op = package->beginOperation(base::Context::Background());
          if (!short_op) break;
          short_op->release();
        }
        // The gate shut: Close has begun and ended this operation's context.
        held->context.Wait();
        // Must precede the release: Close may return the moment the last operation is released,
        // and a later increment could be missed by the comparison after Close.
        ++released;
        held->release();
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    EXPECT_TRUE(package->Close());
    // Read before the threads are joined, so equality shows that Close did the waiting and not the
    // joins.
    EXPECT_EQ(released.load(), admitted.load());
    EXPECT_EQ(package->operationsInFlight(), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(Message(package->beginOperation(base::Context::Background())),
              "portable Link operation unavailable");
  }
}

// The package's clocks.

using PackageClocks = PackageFixture;

// Dereferences the conversion's result unchecked, so it is only for millisecond values that
// WallTimeOfMS accepts.
continuous::WallTime MS(uint64_t ms) { return *continuous::WallTimeOfMS(ms); }

TEST_F(PackageClocks, BeforeRegistryTimeTheCoarseClockRuns) {
  auto package = Open();
  ASSERT_TRUE(package);
  wall_.Advance(std::chrono::hours(1));  // the wall clock after the open does not matter
  // Only continuous time moves the coarse clock: 5 s gives the opening time plus 5000 ms, and the
  // extra hour of wall time does not show.
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_EQ((*package)->registryNow(), MS(testing::kPackageNowMS + 5000));
  EXPECT_EQ((*package)->trustStore()->TimeNow(), MS(testing::kPackageNowMS + 5000));
  // The earliest possible time has no coarse fallback, so it stays zero until a Registry time is
  // bound.
  EXPECT_EQ((*package)->registryRequestNow(), continuous::WallTime());
  // A continuous clock that went back fails the coarse clock for good.
  clock_->StepBack(std::chrono::seconds(1));
  EXPECT_EQ((*package)->registryNow(), continuous::WallTime());
  // The continuous clock went from 5 s back to 4 s and now stands at 14 s. Even past its earlier
  // reading, the coarse clock stays failed.
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_EQ((*package)->registryNow(), continuous::WallTime());
  EXPECT_TRUE((*package)->Close());
}

TEST_F(PackageClocks, BoundRegistryTimeGivesItsBounds) {
  auto package = Open();
  ASSERT_TRUE(package);
  auto bounds = std::make_shared<FakeRegistryTimeBounds>();
  bounds->Set(MS(testing::kPackageNowMS), MS(testing::kPackageNowMS));
  ASSERT_TRUE((*package)->bindRegistryTime(bounds, std::array<uint8_t, 32>{}));
  bounds->Clear();
  // Bound, but without time: no fallback to the coarse clock.
  EXPECT_EQ((*package)->registryNow(), continuous::WallTime());
  EXPECT_EQ((*package)->registryRequestNow(), continuous::WallTime());
  // The interval runs from 700 ms before to 900 ms after the base time. registryNow takes the
  // upper end and registryRequestNow the lower one.
  bounds->Set(MS(testing::kPackageNowMS - 700), MS(testing::kPackageNowMS + 900));
  EXPECT_EQ((*package)->registryNow(), MS(testing::kPackageNowMS + 900));
  EXPECT_EQ((*package)->registryRequestNow(), MS(testing::kPackageNowMS - 700));
  EXPECT_EQ((*package)->trustStore()->RequestTime(), MS(testing::kPackageNowMS - 700));
  // The lower bound is now 1 ms above the upper; such an inverted interval gives no request time.
  bounds->Set(MS(testing::kPackageNowMS + 1), MS(testing::kPackageNowMS));
  EXPECT_EQ((*package)->registryRequestNow(), continuous::WallTime());
  EXPECT_TRUE((*package)->Close());
}

// A wall clock set back by more than 120 s behind a time the namespace recorded stops the open,
// until the clock is within 120 s of it again.
TEST_F(PackageClocks, AWallClockSetBackStopsTheOpen) {
  {
    auto package = Open();
    ASSERT_TRUE(package);
    // The projection carries a time 121 s ahead of the wall clock, one second beyond the tolerated
    // 120 s.
    auto seen_later = testing::Projection(1, testing::kPackageNowMS + 121000);
    ASSERT_TRUE((*package)->connectionStore()->beginProjectedIntake(MS(testing::kPackageNowMS), 1,
                                                                    seen_later));
    ASSERT_TRUE((*package)->Close());
  }
  EXPECT_EQ(Message(Open()), "Link connection restart recovery clock rejected");
  // The open was stopped without leaving a run directory behind.
  EXPECT_EQ(Entries(Run()), std::vector<std::string>{});
  // The gap shrinks from 121 s to exactly 120 s, which is accepted, so the limit is inclusive.
  wall_.Advance(std::chrono::seconds(1));
  auto package = Open();
  ASSERT_TRUE(package) << package.error().Message();
  // Guards the direct load of the store's state. Being declared after the package, the lock is
  // released before the package's destructor closes it.
  std::lock_guard lock((*package)->connectionStore()->mu);
  auto s = (*package)->connectionStore()->load();
  ASSERT_TRUE(s);
  // The intake begun before the restart is no longer recorded once the second open has succeeded.
  EXPECT_TRUE(s->intakes.Records.empty());
}

}  // namespace
}  // namespace csplinkruntime
