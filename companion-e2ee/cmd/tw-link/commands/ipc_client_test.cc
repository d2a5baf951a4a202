// The short owner clients run from outside against a scripted owner and the real broker of
// tw-test-owner: the request line each sends, the bounds of the reply and how each ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/commands_test_support.h"

namespace twlink::commandtest {
namespace {

constexpr size_t kReplyBound = 2097152;

class IpcClientTest : public ::testing::Test {
 protected:
  // The owner socket of every child lives below this test's own cache directory.
  std::vector<std::string> Env() const { return {"XDG_CACHE_HOME=" + dir_.path()}; }

  std::unique_ptr<nativestream::ChildProcess> ScriptedOwner(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TW_LINK_TESTDATA) + "/scripted_owner.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto owner = Start(argv, Env());
    if (owner) EXPECT_TRUE(FirstLine(*owner).ends_with("/TarnwickLink/run/agent.sock"));
    return owner;
  }

  // The request line the scripted owner read.
  static std::string RequestLine(nativestream::ChildProcess& owner) {
    EXPECT_EQ(owner.Wait(kBound), 0) << owner.Stderr();
    const std::string out = owner.Stdout();
    const size_t at = out.find("\nline ");
    if (at == std::string::npos) return "";
    const size_t begin = at + 6;
    return out.substr(begin, out.find('\n', begin) - begin);
  }

  nativestream::TempDir dir_;
};

TEST_F(IpcClientTest, WithoutAnOwnerEveryClientSaysSo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"diagnostics"}, {"disconnect"}, {"handover"}, {"discover"}, {"mcp"}}) {
    Ran ran = RunLink(args, Env());
    EXPECT_EQ(ran.status, 1) << args.front();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure("native Tarnwick Link is not running")) << args.front();
  }
  Ran call = RunLink({"call"}, Env(), "{}");
  EXPECT_EQ(call.err, Failure("native Tarnwick Link is not running"));

  Ran help = RunLink({"status", "-h"}, Env());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage of status:\n")) << help.out;
  EXPECT_NE(help.out.find("authenticated session ID"), std::string::npos);
}

TEST_F(IpcClientTest, RefusedArgumentsAndInputsFailBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::string request_message = "one bounded JSON request is required on stdin";
  const Case cases[] = {
      {{"call"}, "", request_message},
      {{"call"}, " \n", request_message},
      {{"call"}, "1 2", request_message},
      {{"call"}, "{} {}", request_message},
      {{"call"}, "{\"a\":", request_message},
      {{"call"}, "\"" + std::string(49151, 'x') + "\"", request_message},
      {{"handover", "--session", "s1", "stray"}, "", "handover accepts only --session"},
      {{"mcp", "stray"}, "", "mcp accepts only --session"},
      {{"mcp", "--session", "s1"}, "", "mcp uses agent-local target_ref, not a remote session ID"},
  };
  for (const Case& c : cases) {
    Ran ran = RunLink(c.args, Env(), c.input);
    EXPECT_EQ(ran.status, 1) << c.message << " " << c.input.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure(c.message)) << c.input.size();
  }
}

TEST_F(IpcClientTest, EachClientSendsItsOneRequestLine) {
  const std::string largest = "\"" + std::string(49150, 'x') + "\"";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string line;
  };
  const Case cases[] = {
      {{"status", "--session", "s1"}, "", R"({"operation":"status","session_id":"s1"})"},
      {{"diagnostics", "ignored"}, "", R"({"operation":"status"})"},
      {{"disconnect", "--session", "s1"}, "", R"({"operation":"disconnect","session_id":"s1"})"},
      {{"handover", "-session=s1"}, "", R"({"operation":"handover","session_id":"s1"})"},
      {{"discover", "--session", "s1"},
       "not read",
       R"({"operation":"request","session_id":"s1","payload":{"tarnwick":"discover"}})"},
      // Typed over lines: one request line all the same, the values as written.
      {{"call", "--session", "s1"},
       " {\"op\": \"a b\",\n \"n\": 1.50e1}\n",
       R"({"operation":"request","session_id":"s1","payload":{"op":"a b","n":1.50e1}})"},
      {{"call"}, largest, R"({"operation":"request","payload":)" + largest + "}"},
  };
  for (const Case& c : cases) {
    auto owner = ScriptedOwner({"reply", "20", "lf"});
    ASSERT_TRUE(owner);
    Ran ran = RunLink(c.args, Env(), c.input);
    EXPECT_EQ(ran.status, 0) << c.args.front() << ": " << ran.err;
    EXPECT_EQ(ran.out, "\"" + std::string(17, 'x') + "\"\n");
    EXPECT_EQ(RequestLine(*owner), c.line) << c.args.front();
  }
}

TEST_F(IpcClientTest, ReplyIsBoundedAndEndsWithALineFeed) {
  const std::string full = "\"" + std::string(kReplyBound - 3, 'x') + "\"\n";
  const std::string bare = "\"" + std::string(kReplyBound - 2, 'x') + "\"";
  struct Case {
    std::string size;
    std::string ending;
    int status;
    std::string out;
  } cases[] = {
      {std::to_string(kReplyBound), "lf", 0, full},
      {std::to_string(kReplyBound), "bare", 0, bare + "\n"},
      {std::to_string(kReplyBound + 1), "lf", 1, ""},
      {std::to_string(kReplyBound + 1), "bare", 1, ""},
      {"20", "torn", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + " " + c.ending);
    auto owner = ScriptedOwner({"reply", c.size, c.ending});
    ASSERT_TRUE(owner);
    Ran ran = RunLink({"status"}, Env());
    EXPECT_EQ(ran.status, c.status);
    EXPECT_TRUE(ran.out == c.out) << ran.out.size();
    EXPECT_EQ(ran.err,
              c.status == 0 ? "" : Failure("native Link IPC returned an invalid response"));
    owner->Wait(kBound);
  }
}

TEST_F(IpcClientTest, TheBrokersAnswersRefusalsIncludedArePrintedWithStatusZero) {
  auto owner = Start({TW_TEST_OWNER}, Env());
  ASSERT_TRUE(owner);
  FirstLine(*owner);
  Ran status = RunLink({"status"}, Env());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with(R"({"state":"connected",)")) << status.out;
  for (const char* command : {"disconnect", "handover"}) {
    Ran refused = RunLink({command, "--session", "unknown"}, Env());
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "{\"state\":\"unavailable\",\"reason\":\"session unavailable\"}\n");
  }
  Ran discover = RunLink({"discover"}, Env());
  EXPECT_EQ(discover.status, 0) << discover.err;
  EXPECT_TRUE(discover.out.starts_with(R"({"tarnwick":"discovery",)")) << discover.out;
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

// The `media` client: one action word, checked before the owner is contacted.
using MediaCommand = IpcClientTest;

TEST_F(MediaCommand, OneActionWordOrTheOwnerIsNotAsked) {
  auto owner = ScriptedOwner({"reply", "20", "lf"});
  ASSERT_TRUE(owner);
  for (const auto& args : std::vector<std::vector<std::string>>{{"media"},
                                                                {"media", "show", "files"},
                                                                {"media", "pause"},
                                                                {"media", "--session-id", "s1"}}) {
    Ran ran = RunLink(args, Env());
    EXPECT_EQ(ran.status, 1) << args.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure("media requires show, files, stop, or status"));
  }
  Ran option = RunLink({"media", "--session", "s1", "show"}, Env());
  EXPECT_EQ(option.status, 1);
  EXPECT_NE(option.err.find("session"), std::string::npos) << option.err;
  Ran help = RunLink({"media", "-h"}, Env());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage of media:\n")) << help.out;
  EXPECT_NE(help.out.find("already approved local session"), std::string::npos);

  // The first connection the owner sees is the first valid command's.
  Ran shown = RunLink({"media", "--session-id", "s1", "files"}, Env());
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(RequestLine(*owner),
            R"({"operation":"media","session_id":"s1","media_action":"files"})");
}

TEST_F(MediaCommand, TheBrokersAnswerIsPrinted) {
  auto owner = Start({TW_TEST_OWNER}, Env());
  ASSERT_TRUE(owner);
  FirstLine(*owner);
  Ran status = RunLink({"media", "status"}, Env());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\"state\":\"completed\",\"video\":\"stopped\"}\n");
  Ran elsewhere = RunLink({"media", "--session-id", "unknown", "stop"}, Env());
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out,
            "{\"state\":\"unavailable\",\"reason\":\"media_session_unavailable\"}\n");
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

}  // namespace
}  // namespace twlink::commandtest
