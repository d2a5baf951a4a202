/*
 * Runs source selection, password reading, material loading, the routing directory and the
 * invitation check against real files, pipes and directories in a scratch directory. Failures are
 * told apart by their message text, so a changed message breaks these tests. Descriptor expiry is
 * tested around one fixed time, kNow, which is passed in and not read from the system clock. The
 * terminal prompt is exercised by an external script, because it needs a terminal; the other tests
 * use pipes, in-memory readers or a replaced prompt.
 */
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/linkstore/fake_key_derivation.h"
#include "companion-e2ee/linkstore/store.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace twlink {
namespace {

using ConnectionSourceTest = ScratchDir;

// Success gives an empty string, so comparing with an expected error text also fails when the call
// unexpectedly succeeds.
std::string Message(const auto& result) { return result ? "" : result.error().Message(); }

// The expected texts are written out here and not taken from the header's constants, so a change
// of wording there shows up.
TEST_F(ConnectionSourceTest, OptionsNameExactlyOneSource) {
  const std::string exactly_one =
      "exactly one descriptor, saved session or Computer-ID source is required";
  const std::string one_password = "descriptor source requires exactly one password source";
  const std::string saved = "saved session requires saved-session and passphrase-file";
  const std::string id =
      "Computer-ID source requires endpoint-type mobile|companion and a Registry computer-id";
  const std::string relay =
      "ID login uses the Registry target route; no Relay override is accepted";
  struct Case {
    ConnectionSourceOptions options;
    std::string want;  // a source, or the error's text
  };
  // Each refused row is built to reach one particular rule. The relay row, for example, has a
  // valid endpoint type and ID, so that only the override is left to object to. "Mobile" shows
  // that the endpoint type is matched by exact case, and the spaced ID that grouped digits are
  // accepted.
  const Case cases[] = {
      {{.descriptor_file = "d", .password_file = "p"}, "descriptor"},
      {{.descriptor_file = "d", .password_stdin = true}, "descriptor"},
      {{.descriptor_file = "d", .password_file = "p", .password_stdin = true}, one_password},
      {{.descriptor_file = "d"}, one_password},
      {{.descriptor_file = "d", .password_file = "p", .passphrase_file = "x"}, one_password},
      {{.saved_session = "s", .passphrase_file = "x"}, "saved"},
      {{.saved_session = "s"}, saved},
      {{.password_stdin = true, .saved_session = "s", .passphrase_file = "x"}, saved},
      {{.saved_session = "s", .passphrase_file = "x", .endpoint_type = "mobile"}, exactly_one},
      {{.descriptor_file = "d", .password_file = "p", .saved_session = "s"}, exactly_one},
      {{}, exactly_one},
      {{.endpoint_type = "mobile", .computer_id = "123456789"}, "id"},
      {{.endpoint_type = "companion", .computer_id = "123 456 789"}, "id"},
      {{.endpoint_type = "Mobile", .computer_id = "123456789"}, id},
      {{.computer_id = "123456789"}, id},
      {{.relay = "r:1", .endpoint_type = "mobile", .computer_id = "123456789"}, relay},
      {{.passphrase_file = "x", .endpoint_type = "mobile", .computer_id = "123456789"}, relay},
  };
  for (const Case& c : cases) {
    auto source = selectConnectionSource(c.options);
    // Source names and error texts share one column, as no source name equals an error text.
    EXPECT_EQ(source ? std::string(*source) : source.error().Message(), c.want) << c.want;
  }
  // One digit fewer than the accepted IDs above. The parser's own error must come through
  // unchanged, so the expected text is asked of the parser.
  auto bad_id = selectConnectionSource({.endpoint_type = "mobile", .computer_id = "12345678"});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Message(), Message(cspidentity::ParsePublicID("12345678")));
}

// Gives no byte and an error other than end of input, which must not be taken for the end of a
// line.
class FailingReader final : public base::Reader {
 public:
  base::IoResult Read(base::MutableByteSpan) override { return {0, base::Error("device gone")}; }
};

TEST_F(ConnectionSourceTest, APasswordLineIsBoundedAndEndsAtItsLineFeed) {
  const std::string password = "correct horse";
  // 13 password bytes, 4082 spaces and the line feed make exactly 4096. The padding is white
  // space, which the password parser trims, so an accepted line still yields the bare password.
  const std::string fill_4096 = password + std::string(4096 - password.size() - 1, ' ') + "\n";
  // One leading space pushes the same line to 4097 bytes, the first refused length.
  const std::string fill_4097 = " " + fill_4096;
  // This text comes from the password parser, not from the line reader, so it shows that the line
  // itself was accepted and its content refused.
  const std::string length_error = "bounded password file required";
  struct Case {
    const char* what;
    std::string input;
    std::string want;  // the password, or the error's text
  };
  // The bound is tried both with a line feed and at the end of input, because the read loop leaves
  // by different ways. The final CR with no line feed after it is not removed by the line reader,
  // but by the parser's trimming.
  const Case cases[] = {
      {"a line", password + "\nmore", password},
      {"CR LF", password + "\r\n", password},
      {"a final CR at the end of input", password + "\r", password},
      {"4096 bytes with the line feed", fill_4096, password},
      {"4097 bytes with the line feed", fill_4097, "bounded password line required on stdin"},
      {"4096 bytes at the end of input", fill_4096.substr(0, 4095) + " ", password},
      {"4097 bytes at the end of input", fill_4097.substr(0, 4096) + " ",
       "bounded password line required on stdin"},
      {"empty input", "", length_error},
      {"an empty line", "\n", length_error},
      {"too short", "short\n", length_error},
  };
  for (const Case& c : cases) {
    base::SpanReader reader(base::AsBytes(c.input), 7);
    auto line = readPasswordLine(&reader);
    EXPECT_EQ(line ? std::string(base::AsText(*line)) : line.error().Message(), c.want) << c.what;
  }
  const std::string two_lines = password + "\nnext line\n";
  base::SpanReader reader(base::AsBytes(two_lines));
  ASSERT_TRUE(readPasswordLine(&reader));
  // 13 password bytes and the line feed: the second line must still be in the stream for whoever
  // reads next.
  EXPECT_EQ(reader.consumed(), password.size() + 1);

  EXPECT_EQ(Message(readPasswordLine(nullptr)), "password stdin is unavailable");
  FailingReader failing;
  EXPECT_EQ(Message(readPasswordLine(&failing)), "bounded password line required on stdin");
}

TEST_F(ConnectionSourceTest, TheIDPasswordComesFromAFileALineOrThePrompt) {
  // The white space around the password is there to show that the file's content is trimmed.
  const std::string file = WriteFile("password", "  from-the-file\n");
  // Holds a usable password, so a wrong choice of source would succeed with the wrong text instead
  // of failing.
  base::SpanReader unused(base::AsBytes("from-the-line\n"));
  auto from_file = loadIDPassword(file, false, {&unused, -1});
  ASSERT_TRUE(from_file) << Message(from_file);
  EXPECT_EQ(base::AsText(*from_file), "from-the-file");
  EXPECT_EQ(unused.consumed(), 0u);

  // A pipe is no terminal: its first line is the password.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Fits in the pipe's buffer, so the write does not wait for a reader in this single thread.
  ASSERT_EQ(::write(fds[1], "from-the-line\n", 14), 14);
  ::close(fds[1]);
  base::FdReader pipe_reader(fds[0]);
  auto from_line = loadIDPassword("", true, {&pipe_reader, fds[0]});
  ::close(fds[0]);
  ASSERT_TRUE(from_line) << Message(from_line);
  EXPECT_EQ(base::AsText(*from_line), "from-the-line");

  // A copy, not a reference: the assignment below overwrites the shared prompt itself.
  const PasswordPrompt interactive = promptPassword();
  int prompted = 0;
  promptPassword() = [&]() -> base::Result<base::SecureBytes> {
    ++prompted;
    return base::SecureBytes{'p', 'r', 'o', 'm', 'p', 't', 'e', 'd'};
  };
  auto from_prompt = loadIDPassword("", false, {&unused, -1});
  // Put back before the assertions, since a failed ASSERT returns at once and would leave later
  // callers with a lambda that refers to the dead `prompted`.
  promptPassword() = interactive;
  ASSERT_TRUE(from_prompt);
  EXPECT_EQ(base::AsText(*from_prompt), "prompted");
  EXPECT_EQ(prompted, 1);
}

TEST_F(ConnectionSourceTest, PromptsHideTheInputOnATerminalAndRestoreIt) {
  // Standard error is merged into the captured output, so complaints from the script or the probe
  // appear in the failure message.
  const std::string command =
      std::string("/usr/bin/python3 ") + TW_PROMPT_SCRIPT + " " + TW_PROMPT_PROBE + " 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  std::array<char, 512> buffer{};
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), run))
    output.append(buffer.data(), n);
  EXPECT_EQ(::pclose(run), 0) << output;
  // The whole output must match, so a stray warning fails the test even when the exit status is
  // zero.
  EXPECT_EQ(output, "prompt cases hold\n");
}

// 2026-12-16T12:00:00Z, a second before the descriptor expires.
const continuous::WallTime kNow{std::chrono::seconds(1797422400)};
// Expires one second after kNow, so the tests can step onto the moment of expiry by adding a
// single second.
const std::string kDescriptor =
    R"({"version":1,"profile":"companion_e2ee_v1","endpoint_type":"companion",)"
    R"("endpoint_id":"endpoint-7","computer_id":"workshop-pc","session_id":"session-1",)"
    R"("relay_address":"relay.example.test:443","route_handle":"route-handle-0123456789abcdef",)"
    R"("expires_at":"2026-12-16T12:00:01Z","grant_version":1,"password_generation":3})";

TEST_F(ConnectionSourceTest, MaterialComesFromADescriptorFileOrASavedSession) {
  const std::string descriptor = WriteFile("descriptor.json", kDescriptor);
  const std::string password = WriteFile("password", "endpoint-password\n");
  auto direct = loadConnectionMaterial(descriptor, password, "", "", "", kNow);
  ASSERT_TRUE(direct) << Message(direct);
  EXPECT_EQ(direct->descriptor.endpoint_id, "endpoint-7");
  EXPECT_EQ(base::AsText(direct->password), "endpoint-password");
  // This is exactly the expiry time, 12:00:01, and it is already refused: a descriptor is valid
  // only before that moment.
  auto expired =
      loadConnectionMaterial(descriptor, password, "", "", "", kNow + std::chrono::seconds(1));
  EXPECT_EQ(Message(expired), "descriptor is expired");

  const std::string store = Path("data/sessions");
  {
    // The block closes the store that writes before loadConnectionMaterial opens the same
    // directory by the ordinary way.
    continuous::FakeWallClock clock(kNow);
    linkstore::CachingKeyDerivation kdf;
    auto sessions = linkstore::Store::OpenForTesting(store, clock, kdf);
    ASSERT_TRUE(sessions) << Message(sessions);
    // The saved password carries a leading space and a line feed, and the load below must return
    // "saved-pw", which shows that saved passwords are parsed like those from files.
    linkstore::SavedSession saved{
        .metadata = {.id = "workshop", .endpoint_type = "companion"},
        .descriptor = base::SecureBytes(kDescriptor.begin(), kDescriptor.end()),
        .password = {' ', 's', 'a', 'v', 'e', 'd', '-', 'p', 'w', '\n'}};
    ASSERT_TRUE((*sessions)->Save(base::AsBytes("pass phrase"), saved));
  }
  // The line feed is not part of the phrase used for saving, so the load succeeds only if the file
  // is trimmed; the space inside must stay.
  const std::string passphrase = WriteFile("passphrase", "pass phrase\n");
  auto loaded = loadConnectionMaterial("", "", "workshop", store, passphrase, kNow);
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ(base::AsText(loaded->password), "saved-pw");
  EXPECT_EQ(loaded->descriptor.session_id, "session-1");

  const std::string wrong = WriteFile("wrong", "other phrase");
  EXPECT_EQ(Message(loadConnectionMaterial("", "", "workshop", store, wrong, kNow)),
            "invalid passphrase or corrupt saved session");
  // The phrase is the right one, so the file mode alone causes the refusal.
  const std::string shared = WriteFile("shared", "pass phrase", 0644);
  EXPECT_EQ(Message(loadConnectionMaterial("", "", "workshop", store, shared, kNow)),
            "private file permissions rejected");
  // The session opens as before, but its descriptor has reached its expiry, so saving a session
  // does not extend it.
  EXPECT_EQ(Message(loadConnectionMaterial("", "", "workshop", store, passphrase,
                                           kNow + std::chrono::seconds(1))),
            "descriptor is expired");
}

TEST_F(ConnectionSourceTest, TheRoutingDirectoryIsTheUsersPrivateOne) {
  // Neither `new` nor `new/sessions` exists yet, so the call has to make the whole chain.
  auto fresh = prepareMobileRegistryRoutingRoot(Path("new/sessions"));
  ASSERT_TRUE(fresh) << Message(fresh);
  EXPECT_EQ(*fresh, Path("new/sessions/registry-routing"));
  EXPECT_EQ(Mode(*fresh), 0700u);
  EXPECT_EQ(Mode(Path("new/sessions")), 0700u);
  // A second call finds the directory in place and must accept what the first one made.
  EXPECT_TRUE(prepareMobileRegistryRoutingRoot(Path("new/sessions")));

  ASSERT_EQ(::mkdir(Path("open").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("open/registry-routing").c_str(), 0700), 0);
  // Set by chmod because mkdir's mode is cut down by the umask, which could remove the group bits
  // this case depends on.
  ASSERT_EQ(::chmod(Path("open/registry-routing").c_str(), 0750), 0);
  EXPECT_EQ(Message(prepareMobileRegistryRoutingRoot(Path("open"))),
            "private Mobile Registry routing directory rejected");

  ASSERT_EQ(::mkdir(Path("linked").c_str(), 0700), 0);
  // The target is the directory accepted above, so the link itself is the only thing left to
  // reject.
  ASSERT_EQ(::symlink(fresh->c_str(), Path("linked/registry-routing").c_str()), 0);
  EXPECT_EQ(Message(prepareMobileRegistryRoutingRoot(Path("linked"))),
            "private Mobile Registry routing directory rejected");

  // With a regular file as the store, the directory cannot be made at all, hence "unavailable" and
  // not "rejected".
  WriteFile("file", "not a directory");
  EXPECT_EQ(Message(prepareMobileRegistryRoutingRoot(Path("file"))),
            "private Mobile Registry routing directory unavailable");

  // The cases above have already run by now; only the ownership case is skipped for an ordinary
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  ASSERT_EQ(::mkdir(Path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("theirs/registry-routing").c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the only difference from an accepted directory.
  ASSERT_EQ(::chown(Path("theirs/registry-routing").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Message(prepareMobileRegistryRoutingRoot(Path("theirs"))),
            "private Mobile Registry routing directory rejected");
}

TEST_F(ConnectionSourceTest, OneInvitationCheckAtMost) {
  EXPECT_FALSE(invitationValidator({}));
  int calls = 0;
  const InvitationCheck one = [&](continuous::WallTime) {
    ++calls;
    return base::Ok();
  };
  const InvitationCheck single[] = {one};
  InvitationCheck picked = invitationValidator(single);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked(kNow));
  EXPECT_EQ(calls, 1);
  // A single empty check is handed back as it is, so the result still means that nothing is
  // checked.
  const InvitationCheck absent[] = {nullptr};
  EXPECT_FALSE(invitationValidator(absent));
  // The same check twice is refused as well: the number of checks decides, not whether they
  // differ.
  const InvitationCheck two[] = {one, one};
  InvitationCheck refused = invitationValidator(two);
  ASSERT_TRUE(refused);
  EXPECT_EQ(Message(refused(kNow)), "invitation validity binding unavailable");
  // Still 1 from the single case, so the refusing check ran neither of the two it was given.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace twlink
