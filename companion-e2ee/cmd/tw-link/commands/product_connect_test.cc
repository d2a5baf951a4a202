// product-connect's own rules over a reader and a writer: the option mixes, the ConnectionInfo
// file, the password file's line end and the two questions at the terminal; and the program
// refusing input that is no terminal before it asks anything. Then the command whole on a
// pseudo-terminal of the test's, with its connections replaced: the status lines it writes on the
// ConnectionInfo route, and invitations received through a Wormhole mailbox server of the test's
// own, which name the route the command takes.
#include "companion-e2ee/cmd/tw-link/commands/product_connect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/jsonrecord/tree.h"
#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/gui/fake_companion_product_routes.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/csplinkruntime/product_join.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/invitation.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/wormhole/peers.h"

namespace twlink::commandtest {
namespace {

const std::string kCandidateA(64, 'a');
const std::string kCandidateB(64, 'b');

csplinkruntime::ProductComparisonPrompt ReviewPrompt() {
  return {.CompanionPublicID = cspidentity::PublicID(123456789),
          .CompanionDisplayName = "Werkstatt-PC",
          .SAS = "417 902"};
}

constexpr char kReviewLines[] =
    "Authenticated Companion identity:\n"
    "Companion ID: 123 456 789\n"
    "Name: Werkstatt-PC\n"
    "SAS: 417 902\n"
    "Compare it with the Companion code if desired, then type CONTINUE: ";

const std::string kPassphrase = "correct horse battery staple";
const std::string kCopyText = "TW-LINK-JOIN-1:" + std::string(43, 'q');
const std::string kReady = std::string(kProductReadyLine) + "\n";

// A pseudo-terminal of the test's: the command reads at its slave side, the test types at the
// master side.
class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int slave() const { return slave_; }
  void Type(std::string_view keys) const {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  const int master_;
  int slave_ = -1;
};

struct Outcome {
  base::Status status = base::Ok();
  std::string out;
  std::string diagnostics;
};

// A scratch directory per test; for the command whole, a pseudo-terminal, the owner on the
// scratch directory as the user's cache, the vault's passphrase in the store, and the command's
// connections replaced: the ConnectionInfo route by a
// Companion that shows its code, takes 1.5 s on the command's clock and then hands over
// `application_` (or fails with `infoFailure_`); the other routes by the launcher's fake routes.
class ProductConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* cache = ::getenv("XDG_CACHE_HOME")) cache_ = cache;
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1), 0);
    ASSERT_GE(terminal_->slave(), 0);
    std::filesystem::create_directories(Store());
    ASSERT_EQ(::chmod(Store().c_str(), 0700), 0);
    WriteFile(Store() + "/" + std::string(twlinkproducts::kProductPassphraseFile),
              "  " + kPassphrase + "\n");
  }

  void TearDown() override {
    if (cache_) {
      ::setenv("XDG_CACHE_HOME", cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Store() const { return Path("sessions"); }

  static std::shared_ptr<linkApplicationSession> Application(std::string transport) {
    return std::make_shared<linkApplicationSession>(
        linkIdentity{.SessionID = "session-1",
                     .Endpoint = "companion:123456789",
                     .Transport = std::move(transport),
                     .ExpiresAt = "2030-01-01T00:00:00Z"},
        std::make_shared<FakeCanonicalService>(), continuous::SystemClock());
  }

  // What the owner's completed "session_end" does.
  static void EndSession(linkApplicationSession& session) {
    session.completeTerminal("session_end",
                             linkapi::Result{.state = std::string(linkapi::kStateCompleted)});
  }

  base::Status ConnectByInfo(const base::Context& ctx, csplinkruntime::ProductConnectConfig& config,
                             const twlinkproducts::productSessionCallback& on_session) {
    info_ = config.ConnectionInfo;
    passphrase_ = config.Package.Passphrase;
    recovery_ = static_cast<bool>(config.ResolvePreparedRecovery);
    auto reviewed = config.Compare(ReviewPrompt());
    if (!reviewed) return base::Fail(reviewed.error());
    clock_->Advance(std::chrono::milliseconds(1500));
    if (infoFailure_) return base::Fail(*infoFailure_);
    base::Status handed = on_session(application_);
    {
      std::lock_guard lock(mu_);
      handed_ = true;
    }
    handedOver_.notify_all();
    if (!handed) return handed;
    auto [either, stop] = base::Context::WithCancel(ctx);
    const base::Subscription ended = application_->Done().OnDone(stop);
    either.Wait();
    stop();
    return base::Ok();
  }

  bool WaitHandedOver() {
    std::unique_lock lock(mu_);
    return handedOver_.wait_for(lock, kBound, [this] { return handed_; });
  }

  // Runs the command in a task of its own while `meanwhile` runs in the test's.
  Outcome Run(const std::vector<std::string>& args, const std::function<void()>& meanwhile = {}) {
    base::StringWriter out;
    base::StringWriter diagnostics;
    productConnectCommandSeams seams{
        .routes = routes_,
        .connectByConnectionInfo =
            [this](const base::Context& ctx, csplinkruntime::ProductConnectConfig& config,
                   const twlinkproducts::productSessionCallback& on_session) {
              return ConnectByInfo(ctx, config, on_session);
            },
        .mailbox = mailbox_,
        .storeRoot = Store(),
        .diagnostics = &diagnostics,
        .clock = clock_};
    Outcome outcome;
    std::thread command(
        [&] { outcome.status = productConnectWith(args, terminal_->slave(), out, seams); });
    if (meanwhile) meanwhile();
    command.join();
    outcome.out = out.Text();
    outcome.diagnostics = diagnostics.Text();
    return outcome;
  }

  // The diagnostic lines, each checked to be one JSON object with a time, written without it.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto tree = jsonrecord::ParseStrictTree(line);
      if (!tree || !tree->is_object() || !tree->contains("time")) {
        ADD_FAILURE() << line;
        continue;
      }
      tree->erase("time");
      lines.push_back(jsonrecord::Encode(*tree));
    }
    return lines;
  }

  std::optional<std::string> cache_;
  nativestream::TempDir dir_;
  std::unique_ptr<PseudoTerminal> terminal_ = std::make_unique<PseudoTerminal>();
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>();
  std::shared_ptr<FakeCompanionProductRoutes> routes_ =
      std::make_shared<FakeCompanionProductRoutes>();
  std::string mailbox_;
  std::shared_ptr<linkApplicationSession> application_ = Application("opaque_framed_relay_v2");
  std::optional<base::Error> infoFailure_;
  std::string info_;
  std::string passphrase_;
  bool recovery_ = false;
  std::mutex mu_;
  std::condition_variable handedOver_;
  bool handed_ = false;
};

std::vector<std::string> Words(std::initializer_list<std::string> words) { return words; }

TEST_F(ProductConnectTest, OnlyTheThreeSourcesWithAnAgentNameOfOneTo80BytesAreTaken) {
  const std::string blanks = "   \t ";
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {Words({"--connection-info-file", "info"}), true},
      {Words({"-wormhole-code-file=code"}), true},
      {Words({"--computer-id", "123456789", "--password-file", "pw"}), true},
      {Words({"--computer-id", "123456789", "--password-file", "pw", "--lan", "10.0.0.2"}), true},
      {Words({"--computer-id=123456789", "--password-file=pw", "--agent-name",
              "  " + std::string(80, 'n') + "  "}),
       true},
      {Words({}), false},
      {Words({"--computer-id", "123456789"}), false},
      {Words({"--password-file", "pw"}), false},
      {Words({"--lan", "10.0.0.2"}), false},
      {Words({"--wormhole-code-file", "code", "--lan", "10.0.0.2"}), false},
      {Words({"--wormhole-code-file", "code", "--password-file", "pw"}), false},
      {Words({"--connection-info-file", "info", "--lan", "10.0.0.2"}), false},
      {Words({"--connection-info-file", "info", "--wormhole-code-file", "code"}), false},
      {Words({"--connection-info-file", "info", "--computer-id", "123456789"}), false},
      {Words({"--connection-info-file", "info", "--password-file", "pw"}), false},
      {Words({"--connection-info-file", "info", "extra"}), false},
      {Words({"--connection-info-file", "info", "--agent-name", blanks}), false},
      {Words({"--connection-info-file", "info", "--agent-name", std::string(81, 'n')}), false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    base::StringWriter out;
    auto parsed = parseProductConnectOptions(c.args, out);
    EXPECT_EQ(parsed.has_value(), c.accepted) << shown;
    if (!c.accepted && !parsed) {
      EXPECT_TRUE(base::Is(parsed.error(), ErrProductConnectUsage)) << shown;
    }
  }
  base::StringWriter out;
  auto named = parseProductConnectOptions(
      Words({"--wormhole-code-file", "code", "--agent-name", "  Werkstatt  "}), out);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->agentName, "Werkstatt");
  auto plain = parseProductConnectOptions(Words({"--wormhole-code-file", "code"}), out);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->agentName, "Tarnwick Link");
}

TEST_F(ProductConnectTest, InputFromAPipeIsRefusedBeforeAnyPrompt) {
  // The ConnectionInfo file is missing too: the terminal is judged first.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::StringWriter out;
  base::Status status =
      productConnect(Words({"--connection-info-file", Path("missing")}), fds[0], out);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrProductConnectTerminal));
  EXPECT_EQ(out.Text(), "");

  WriteFile(Path("pw"), "temporary\n");
  Ran ran =
      RunLink({"product-connect", "--computer-id", "123456789", "--password-file", Path("pw")}, {},
              "typed passphrase\nCONTINUE\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, Failure("product-connect requires an interactive local terminal"));

  Ran usage = RunLink({"product-connect", "--computer-id", "123456789", "stray"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, Failure(ErrProductConnectUsage.Message()));
}

TEST_F(ProductConnectTest, TheConnectionInfoFileIsOneBoundedRegularFileOfText) {
  const std::string text = "tw-companion-info:" + std::string(40, 'c');
  WriteFile(Path("padded"), " \n" + text + "\r\n\t", 0644);
  WriteFile(Path("largest"), std::string(kMaxConnectionInfoFile, 'x'), 0644);
  WriteFile(Path("larger"), std::string(kMaxConnectionInfoFile + 1, 'x'), 0644);
  WriteFile(Path("empty"), "");
  WriteFile(Path("blank"), " \r\n\t\n");
  std::filesystem::create_symlink(Path("padded"), Path("link"));
  std::filesystem::create_directory(Path("directory"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  auto padded = readPublicProductConnectionInfo(Path("padded"));
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ(base::AsText(*padded), text);
  auto largest = readPublicProductConnectionInfo(Path("largest"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxConnectionInfoFile);

  struct Case {
    std::string path;
    const base::Error* want;
  };
  for (const Case& c : std::vector<Case>{{Path("larger"), &ErrConnectionInfoFile},
                                         {Path("empty"), &ErrConnectionInfoFile},
                                         {Path("missing"), &ErrConnectionInfoFile},
                                         {Path("link"), &ErrConnectionInfoFile},
                                         {Path("directory"), &ErrConnectionInfoFile},
                                         {Path("fifo"), &ErrConnectionInfoFile},
                                         {"/dev/null", &ErrConnectionInfoFile},
                                         {Path("blank"), &ErrConnectionInfoText}}) {
    auto read = readPublicProductConnectionInfo(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_TRUE(base::Is(read.error(), *c.want)) << c.path << ": " << read.error().Message();
  }
}

TEST_F(ProductConnectTest, APasswordFileLosesOneLineFeedThenOneCarriageReturn) {
  for (const auto& [content, want] :
       std::vector<std::pair<std::string, std::string>>{{"secret\r\n", "secret"},
                                                        {"secret\n\n", "secret\n"},
                                                        {"secret\r", "secret"},
                                                        {"secret\n\r", "secret\n"},
                                                        {"secret\r\r\n", "secret\r"},
                                                        {" secret ", " secret "},
                                                        {"\r\n", ""},
                                                        {"", ""}}) {
    base::SecureBytes password(content.begin(), content.end());
    trimPasswordFileLineEnding(password);
    EXPECT_EQ(base::AsText(password), want) << ::testing::PrintToString(content);
  }
}

TEST_F(ProductConnectTest, TheSecurityCodeReviewAcceptsOnlyTheWordContinue) {
  for (const auto& [typed, accepted] : std::vector<std::pair<std::string, bool>>{
           {"CONTINUE\n", true},
           {"  CONTINUE  \r\n", true},
           {"continue\n", false},
           {"CONTINUE please\n", false},
           {"\n", false},
           {"CONTINUE", false},  // the input ends before the line does
           {"", false}}) {
    base::SpanReader input(base::AsBytes(typed));
    BufferedLineReader answers(input, kTerminalBuffer);
    base::StringWriter out;
    auto review = compareProductSASWithArm(&answers, out)(ReviewPrompt());
    EXPECT_EQ(out.Text(), kReviewLines) << typed;
    ASSERT_EQ(review.has_value(), accepted) << typed;
    if (accepted) {
      EXPECT_EQ(review->TypedCode, "");
      EXPECT_EQ(review->Mechanism, "displayed_without_human_comparison");
    } else {
      EXPECT_TRUE(base::Is(review.error(), ErrSecurityCodeReview)) << typed;
    }
  }
}

TEST_F(ProductConnectTest, AReviewWithoutItsPartsAsksNothing) {
  auto no_code = ReviewPrompt();
  no_code.SAS.clear();
  auto short_id = ReviewPrompt();
  short_id.CompanionPublicID = cspidentity::PublicID(99999999);
  auto long_id = ReviewPrompt();
  long_id.CompanionPublicID = cspidentity::PublicID(1000000000);
  auto no_name = ReviewPrompt();
  no_name.CompanionDisplayName.clear();
  base::SpanReader input(base::AsBytes(std::string_view("CONTINUE\n")));
  BufferedLineReader answers(input, kTerminalBuffer);
  for (const auto& prompt : {no_code, short_id, long_id, no_name}) {
    base::StringWriter out;
    auto review = compareProductSASWithArm(&answers, out)(prompt);
    ASSERT_FALSE(review);
    EXPECT_TRUE(base::Is(review.error(), ErrProductSASComparison));
    EXPECT_EQ(out.Text(), "");
  }
  base::StringWriter out;
  EXPECT_FALSE(compareProductSASWithArm(nullptr, out)(ReviewPrompt()));
}

TEST_F(ProductConnectTest, ReconcileAllTakesExactlyTheNumberOfCandidates) {
  const std::string listing =
      "Interrupted encrypted enrollment candidates require authenticated reconciliation:\n" +
      kCandidateA + "\n" + kCandidateB + "\nTo reconcile all 2 candidates, type RECONCILE ALL 2: ";
  for (const auto& [typed, yes] :
       std::vector<std::pair<std::string, bool>>{{"RECONCILE ALL 2\n", true},
                                                 {" RECONCILE ALL 2 \n", true},
                                                 {"RECONCILE ALL 3\n", false},
                                                 {"RECONCILE ALL\n", false},
                                                 {"reconcile all 2\n", false},
                                                 {"RECONCILE  ALL 2\n", false},
                                                 {"\n", false}}) {
    base::SpanReader input(base::AsBytes(typed));
    BufferedLineReader answers(input, kTerminalBuffer);
    base::StringWriter out;
    auto decided = chooseProductPreparedRecovery(&answers, &out)({{kCandidateA, kCandidateB}});
    ASSERT_TRUE(decided) << typed << decided.error().Message();
    EXPECT_EQ(*decided, yes) << typed;
    EXPECT_EQ(out.Text(), listing);
  }
}

TEST_F(ProductConnectTest, TheRecoveryQuestionRefusesWhatItCannotShow) {
  base::SpanReader none(base::AsBytes(std::string_view("")));
  BufferedLineReader answers(none, kTerminalBuffer);
  base::StringWriter out;
  auto empty = chooseProductPreparedRecovery(&answers, &out)({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrRecoveryPrompt));
  EXPECT_FALSE(chooseProductPreparedRecovery(&answers, nullptr)({{kCandidateA}}));
  EXPECT_FALSE(chooseProductPreparedRecovery(nullptr, &out)({{kCandidateA}}));

  auto malformed =
      chooseProductPreparedRecovery(&answers, &out)({{kCandidateA, kCandidateB + "b"}});
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(base::Is(malformed.error(), ErrRecoveryCandidate));
  EXPECT_EQ(out.Text().find(kCandidateB), std::string::npos);

  // No answer at all is a failed read, not a no.
  base::StringWriter asked;
  auto unanswered = chooseProductPreparedRecovery(&answers, &asked)({{kCandidateA}});
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(base::Is(unanswered.error(), base::ErrEOF));
}

TEST_F(ProductConnectTest, BothQuestionsReadTheirLinesFromOneBufferedTerminal) {
  // The person typed ahead: both answers arrive in one read.
  base::SpanReader input(base::AsBytes(std::string_view("RECONCILE ALL 1\nCONTINUE\n")));
  BufferedLineReader answers(input, kTerminalBuffer);
  base::StringWriter out;
  auto decided = chooseProductPreparedRecovery(&answers, &out)({{kCandidateA}});
  ASSERT_TRUE(decided);
  EXPECT_TRUE(*decided);
  EXPECT_TRUE(compareProductSASWithArm(&answers, out)(ReviewPrompt()));
}

TEST_F(ProductConnectTest, AConnectionInfoFileThatCannotBeOpenedIsUnavailable) {
  WriteFile(Path("unreadable"), "TW-LINK-JOIN-1:abc", 0200);
  std::string path = Path("unreadable");
  // Root opens a file of any mode; a kernel attribute that takes only writes refuses it too.
  if (::access(path.c_str(), R_OK) == 0) path = "/sys/bus/pci/rescan";
  struct stat st {};
  const int probe = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (probe >= 0) ::close(probe);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || probe >= 0) {
    GTEST_SKIP() << "no regular file here refuses its reader";
  }
  auto read = readPublicProductConnectionInfo(path);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrConnectionInfoUnavailable)) << read.error().Message();
}

const char kConnectedLine[] =
    R"({"duration_ms":1500,"event":"session.connected","operation":"connect","state":"connected"})";

TEST_F(ProductConnectTest, TheConnectionInfoRouteWritesItsStatusLinesOnStandardErrorAndNoSecret) {
  WriteFile(Path("info"), kCopyText + "\n", 0644);
  terminal_->Type("CONTINUE\n");
  std::string status;
  Outcome run = Run({"--connection-info-file", Path("info")}, [&] {
    EXPECT_TRUE(WaitHandedOver());
    auto reply = exchangeWithOwner(agentIPCAddress(), "{\"operation\":\"status\"}\n");
    status = reply ? *reply : reply.error().Message();
    EndSession(*application_);
  });
  ASSERT_TRUE(run.status) << run.status.error().Message();
  EXPECT_NE(status.find("opaque_framed_relay_v2"), std::string::npos) << status;
  EXPECT_EQ(run.out, kReviewLines + kReady);
  EXPECT_EQ(info_, kCopyText);
  EXPECT_EQ(passphrase_, kPassphrase);
  EXPECT_TRUE(recovery_);
  EXPECT_EQ(Lines(run.diagnostics),
            (std::vector<std::string>{
                kConnectedLine,
                R"({"error_code":"unknown","event":"session.ended","operation":"session",)"
                R"("state":"ended"})"}));
  for (const std::string& secret : {kPassphrase, kCopyText, std::string("417 902")}) {
    EXPECT_EQ(run.diagnostics.find(secret), std::string::npos) << secret;
  }

  // The session the owner served holds the same writer, at level 1.
  std::shared_ptr<linkDiagnostics> held = application_->Diagnostics();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Level(), 1);
}

TEST_F(ProductConnectTest, AConnectionThatBringsNoSessionIsOneFailedLineAndAReconciliationNone) {
  struct Case {
    std::string what;
    std::string typed;
    std::optional<base::Error> failure;
    std::string error;  // empty: the command ends well
    std::vector<std::string> lines;
    std::string out;
  };
  const auto failed = [](std::string_view code) {
    return R"({"error_code":")" + std::string(code) +
           R"(","event":"session.connection_failed","operation":"connect","state":"failed"})";
  };
  const std::vector<Case> cases = {
      {"login refused",
       "CONTINUE\n",
       base::Error("OPAQUE login rejected"),
       "OPAQUE login rejected",
       {failed("authentication_failed")},
       kReviewLines},
      // The person answered after the attempt ran out: the Join's own sentence, not the
      // review's, reaches the terminal.
      {"confirmed too late",
       "CONTINUE\n",
       csplinkruntime::ErrJoinConfirmationExpired,
       csplinkruntime::ErrJoinConfirmationExpired.Message(),
       {failed("transport_failed")},
       kReviewLines},
      {"review refused",
       "continue\n",
       std::nullopt,
       ErrSecurityCodeReview.Message(),
       {failed("transport_failed")},
       kReviewLines},
      {"reconciled",
       "CONTINUE\n",
       csplinkruntime::ErrPreparedReconciliationCompleted,
       "",
       {},
       kReviewLines + std::string(kReconciledLine) + "\n"},
  };
  WriteFile(Path("info"), kCopyText, 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    terminal_ = std::make_unique<PseudoTerminal>();
    terminal_->Type(c.typed);
    infoFailure_ = c.failure;
    Outcome run = Run({"--connection-info-file", Path("info")});
    if (c.error.empty()) {
      EXPECT_TRUE(run.status) << run.status.error().Message();
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().Message(), c.error);
    }
    EXPECT_EQ(Lines(run.diagnostics), c.lines);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(ProductConnectTest, WormholeInvitationsFromTheMailboxNameTheRoute) {
  if (!wormholepeers::Available()) GTEST_SKIP() << "magic-wormhole peers are not installed";
  auto servers = wormholepeers::Servers::Start(dir_.path());
  ASSERT_TRUE(servers) << servers.error().Message();
  mailbox_ = (*servers)->MailboxURL();
  const std::string expires = base::FormatTimestamp(
      base::Timestamp::Of(continuous::SystemWallClock().Now() + std::chrono::minutes(10)));
  const std::string password = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string search;
    std::string address;
    std::string route;
    bool recovery;
  };
  int n = 0;
  for (const Case& c :
       std::vector<Case>{{"direct_lan_identity", "192.168.1.20:47641", "lan", false},
                         {"relay_password_private", "relay.example:443", "invitation", true}}) {
    SCOPED_TRACE(c.search);
    const std::string display = std::to_string(4321 + n++) + "-abacus-zoom-zen";
    auto sender = wormholepeers::StartClient(
        **servers, dir_.path(),
        {"--appid", cspwormhole::kCompanionAppID, "send", "--hide-progress", "--code",
         *cspwormhole::expandCode(display), "--text",
         R"({"format":"tw-companion-wormhole-v2","companion_id":"654321","address":")" + c.address +
             R"(","password":")" + password + R"(","search":")" + c.search +
             R"(","media_relay":{"status":"unavailable"},"expires_at":")" + expires + R"("})"});
    ASSERT_TRUE(sender) << sender.error().Message();
    WriteFile(Path("code"), " " + display + "\n");
    routes_ = std::make_shared<FakeCompanionProductRoutes>();
    application_ = Application(c.route == "lan" ? "direct_lan_v1" : "opaque_framed_relay_v2");
    routes_->Script({.session = application_});
    Outcome run = Run({"--wormhole-code-file", Path("code")}, [&] {
      EXPECT_TRUE(routes_->WaitHandedOver(0));
      EndSession(*application_);
    });
    EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
    ASSERT_TRUE(run.status) << run.status.error().Message();
    const std::vector<FakeCompanionProductRoutes::Seen> routes = routes_->Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].route, c.route);
    EXPECT_EQ(routes[0].address, c.address);
    EXPECT_EQ(routes[0].computerID, "654321");
    EXPECT_EQ(routes[0].accessCode, password);
    EXPECT_EQ(routes[0].passphrase, kPassphrase);
    EXPECT_EQ(routes[0].agentDisplayName, "Tarnwick Link");
    EXPECT_TRUE(routes[0].compare);
    EXPECT_EQ(routes[0].recovery, c.recovery);
    EXPECT_EQ(routes[0].checks, 1u) << "the invitation's own validity check";
    const std::string shown = "Optional Wormhole comparison code: ";
    EXPECT_TRUE(run.out.starts_with(shown)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n" + kReady)) << run.out;
    EXPECT_GT(run.out.size(), shown.size() + 1 + kReady.size()) << "a verifier was shown";
    // These routes' sessions hold a writer that writes nowhere.
    EXPECT_EQ(run.diagnostics, "");
    ASSERT_TRUE(application_->Diagnostics());
    EXPECT_EQ(application_->Diagnostics()->Level(), 1);
  }
}

}  // namespace
}  // namespace twlink::commandtest
