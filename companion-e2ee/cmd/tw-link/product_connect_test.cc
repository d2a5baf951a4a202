// product-connect's own rules over a reader and a writer: the option mixes, the ConnectionInfo
// file, the password file's line end and the two questions at the terminal; and the program
// refusing input that is no terminal before it asks anything.
#include "companion-e2ee/cmd/tw-link/product_connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"

namespace twlink::commandtest {
namespace {

// Both identifiers are 64 characters long, the length the recovery question takes. The test with a
// malformed candidate adds one more character to the second and expects a refusal.
const std::string kCandidateA(64, 'a');
const std::string kCandidateB(64, 'b');

// GoogleTest builds a new fixture for each test, so each one starts with a directory of its own. A
// name such as "missing" is absent there because the test writes no such file.
class ProductConnectTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  nativestream::TempDir dir_;
};

// Gives a braced list the type of an argument vector inside the case table, so that Words({}) is
// plainly an empty command line.
std::vector<std::string> Words(std::initializer_list<std::string> words) { return words; }

TEST_F(ProductConnectTest, OnlyTheThreeSourcesWithAnAgentNameOfOneTo80BytesAreTaken) {
  // Non-empty as typed, but nothing is left after trimming, so it breaks the lower limit of one
  // byte for the agent name.
  const std::string blanks = "   \t ";
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  // One complete source is taken: the ConnectionInfo file, the wormhole code file, or the computer
  // ID together with its password file. The --lan option goes with the computer ID and with
  // neither of the others. Options may start with one or two dashes and carry their value after an
  // equals sign. The long name has 84 bytes as typed and 80 after trimming and passes, while 81
  // letters fail, so the limit counts the trimmed name.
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
    // The joined arguments name the failing row in the test output.
    for (const std::string& arg : c.args) shown += arg + " ";
    base::StringWriter out;
    auto parsed = parseProductConnectOptions(c.args, out);
    EXPECT_EQ(parsed.has_value(), c.accepted) << shown;
    // The expectation above doesn't stop the test, so a wrongly accepted row gets here with a
    // value. Asking for both conditions keeps error() from being called on such a result.
    if (!c.accepted && !parsed) {
      EXPECT_TRUE(base::Is(parsed.error(), ErrProductConnectUsage)) << shown;
    }
  }
  base::StringWriter out;
  // The parsed name is the trimmed one, 9 bytes here, and not the text as it was typed. Without
  // the option a default name fills the field, so it isn't left empty.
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
  // The write end stays open and unused during the call. A read from this pipe would therefore
  // block, and code that asked for input before judging the terminal would hang here instead of
  // failing.
  ASSERT_EQ(::pipe(fds), 0);
  base::StringWriter out;
  base::Status status =
      productConnect(Words({"--connection-info-file", Path("missing")}), fds[0], out);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrProductConnectTerminal));
  EXPECT_EQ(out.Text(), "");

  // Here the options are complete, the password file exists and answers are passed along as input.
  // The refusal must still come, with nothing on standard output.
  WriteFile(Path("pw"), "temporary\n");
  Ran ran =
      RunLink({"product-connect", "--computer-id", "123456789", "--password-file", Path("pw")}, {},
              "typed passphrase\nCONTINUE\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, Failure("product-connect requires an interactive local terminal"));

  // A stray word and the absent password file make the options themselves wrong, and the program
  // then reports the usage error instead of the terminal one.
  Ran usage = RunLink({"product-connect", "--computer-id", "123456789", "stray"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, Failure(ErrProductConnectUsage.Message()));
}

TEST_F(ProductConnectTest, TheConnectionInfoFileIsOneBoundedRegularFileOfText) {
  const std::string text = "tw-companion-info:" + std::string(40, 'c');
  // White space stands on both sides of the text, with a Windows line end among it. All of it must
  // go, leaving the 58 bytes of the text itself.
  WriteFile(Path("padded"), " \n" + text + "\r\n\t", 0644);
  // This file and the next differ by one byte and pin the limit as inclusive: the full size is
  // read whole and one byte more is refused.
  WriteFile(Path("largest"), std::string(kMaxConnectionInfoFile, 'x'), 0644);
  WriteFile(Path("larger"), std::string(kMaxConnectionInfoFile + 1, 'x'), 0644);
  WriteFile(Path("empty"), "");
  WriteFile(Path("blank"), " \r\n\t\n");
  // The target is a file that reads well by its own name, so a refusal of this path can only be
  // about the link.
  std::filesystem::create_symlink(Path("padded"), Path("link"));
  std::filesystem::create_directory(Path("directory"));
  // Nobody opens this FIFO for writing. An ordinary blocking open for reading would wait for a
  // writer without end, so the case also shows that the reader returns.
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
  // An empty file already fails as a file, while a blank one is a regular file of allowed size and
  // fails later, when trimming leaves no text. The two errors keep these stages apart. /dev/null
  // is a character device and is refused like the directory and the FIFO.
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

// The order of the two steps decides the results. "secret\n\r" doesn't end in a line feed, so only
// the carriage return goes and the line feed before it stays. "secret\r\r\n" loses the line feed
// and then one carriage return, which leaves "secret\r". Spaces belong to the password and are
// kept.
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
    // The trimming changes the buffer in place, so each row works on its own copy. PrintToString
    // makes the control characters visible in a failure message.
    base::SecureBytes password(content.begin(), content.end());
    trimPasswordFileLineEnding(password);
    EXPECT_EQ(base::AsText(password), want) << ::testing::PrintToString(content);
  }
}

// A complete prompt that passes every check. Tests copy it and spoil one field at a time.
csplinkruntime::ProductComparisonPrompt ReviewPrompt() {
  return {.CompanionPublicID = cspidentity::PublicID(123456789),
          .CompanionDisplayName = "Werkstatt-PC",
          .SAS = "417 902"};
}

// The nine digits of the ID are shown in groups of three. The last line has no line end, so the
// answer is typed right behind the question.
constexpr char kReviewLines[] =
    "Authenticated Companion identity:\n"
    "Companion ID: 123 456 789\n"
    "Name: Werkstatt-PC\n"
    "SAS: 417 902\n"
    "Compare it with the Companion code if desired, then type CONTINUE: ";

TEST_F(ProductConnectTest, TheSecurityCodeReviewAcceptsOnlyTheWordContinue) {
  // White space around the word is dropped, including the carriage return, but case and further
  // words count. An unfinished last line is refused even when it holds the right word.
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
    // The full question is expected in refused rows too, because the answer is read after it has
    // been shown.
    EXPECT_EQ(out.Text(), kReviewLines) << typed;
    ASSERT_EQ(review.has_value(), accepted) << typed;
    if (accepted) {
      // The typed word is a consent to go on and not a code. It isn't recorded as one, and the
      // mechanism claims no comparison by a person.
      EXPECT_EQ(review->TypedCode, "");
      EXPECT_EQ(review->Mechanism, "displayed_without_human_comparison");
    } else {
      EXPECT_TRUE(base::Is(review.error(), ErrSecurityCodeReview)) << typed;
    }
  }
}

TEST_F(ProductConnectTest, AReviewWithoutItsPartsAsksNothing) {
  // Each copy lacks one part. The two IDs have eight and ten digits, one value below and one above
  // the nine-digit range from 100000000 to 999999999.
  auto no_code = ReviewPrompt();
  no_code.SAS.clear();
  auto short_id = ReviewPrompt();
  short_id.CompanionPublicID = cspidentity::PublicID(99999999);
  auto long_id = ReviewPrompt();
  long_id.CompanionPublicID = cspidentity::PublicID(1000000000);
  auto no_name = ReviewPrompt();
  no_name.CompanionDisplayName.clear();
  // A valid answer is waiting, so a refusal can't be put down to missing input. It must come from
  // the prompt's own fields, before anything is written.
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
  // Each candidate stands on its own line, and the count appears in the question and again in the
  // words to be typed.
  const std::string listing =
      "Interrupted encrypted enrollment candidates require authenticated reconciliation:\n" +
      kCandidateA + "\n" + kCandidateB + "\nTo reconcile all 2 candidates, type RECONCILE ALL 2: ";
  // A wrong answer is a valid "no" here, not an error as in the code review. The number must match
  // the two candidates shown, so "ALL 3" declines, and so does a doubled space between the words.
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
    // The result itself must succeed in each row; the yes or no is the value inside it, checked on
    // the next line.
    ASSERT_TRUE(decided) << typed << decided.error().Message();
    EXPECT_EQ(*decided, yes) << typed;
    EXPECT_EQ(out.Text(), listing);
  }
}

TEST_F(ProductConnectTest, TheRecoveryQuestionRefusesWhatItCannotShow) {
  // The input is empty, so a call that got as far as reading would end with an end-of-input error.
  // The errors expected for the bad lists show that they are judged earlier.
  base::SpanReader none(base::AsBytes(std::string_view("")));
  BufferedLineReader answers(none, kTerminalBuffer);
  base::StringWriter out;
  auto empty = chooseProductPreparedRecovery(&answers, &out)({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrRecoveryPrompt));
  EXPECT_FALSE(chooseProductPreparedRecovery(&answers, nullptr)({{kCandidateA}}));
  EXPECT_FALSE(chooseProductPreparedRecovery(nullptr, &out)({{kCandidateA}}));

  // The second candidate has 65 characters and starts with all of kCandidateB. Had it been
  // printed, even after a good first one, the search below would find it.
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
  // Both questions must share this reader. It may take in more than one line at a time, and a
  // second reader over the same input would miss whatever the first one already holds.
  BufferedLineReader answers(input, kTerminalBuffer);
  base::StringWriter out;
  auto decided = chooseProductPreparedRecovery(&answers, &out)({{kCandidateA}});
  ASSERT_TRUE(decided);
  EXPECT_TRUE(*decided);
  EXPECT_TRUE(compareProductSASWithArm(&answers, out)(ReviewPrompt()));
}

}  // namespace
}  // namespace twlink::commandtest
