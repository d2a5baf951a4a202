// The `mcp` shim: its rewriting of agent messages, and the shim run from outside between a
// scripted owner and an agent's host, both written by hand and the official MCP SDK client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"

namespace twlink::commandtest {
namespace {

// Runs each message through extractMCPTargetRef and checks one of three outcomes. A message
// without a target_ref inside an arguments object comes back as it was, with an empty reference. A
// valid reference is handed out separately and cut from the message. A malformed one gives a fixed
// error text. By these cases a reference is "t" and then digits: 19 digits pass, 20 are refused,
// and so are a number and null.
TEST(McpShimTest, TargetReferenceIsTakenOutOfToolArguments) {
  struct Case {
    std::string message;
    std::string ref;
    std::string forwarded;  // empty: the message itself
    std::string error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "", "", ""},
      {R"({"id":1,"params":[1]})", "", "", ""},
      {R"({"id":1,"params":{"name":"a"}})", "", "", ""},
      {R"({"id":1,"params":{"arguments":"t12"}})", "", "", ""},
      {R"({"id":1,"params":{"arguments":{"x":"t12"}}})", "", "", ""},
      {R"({"id":1,"params":{"name":"a","arguments":{"target_ref":"t12","x":[1, 2]}}})", "t12",
       R"({"id":1,"params":{"name":"a","arguments":{"x":[1,2]}}})", ""},
      {R"({"params":{"arguments":{"target_ref":"t1234567890123456789"}}})", "t1234567890123456789",
       R"({"params":{"arguments":{}}})", ""},
      {R"({"params":{"arguments":{"target_ref":"t12345678901234567890"}}})", "", "",
       "invalid agent target reference"},
      {R"({"params":{"arguments":{"target_ref":"x12"}}})", "", "",
       "invalid agent target reference"},
      {R"({"params":{"arguments":{"target_ref":"t"}}})", "", "", "invalid agent target reference"},
      {R"({"params":{"arguments":{"target_ref":"t1a"}}})", "", "",
       "invalid agent target reference"},
      {R"({"params":{"arguments":{"target_ref":12}}})", "", "", "invalid agent target reference"},
      {R"({"params":{"arguments":{"target_ref":null}}})", "", "", "invalid agent target reference"},
      {R"([{"id":1}])", "", "", "invalid MCP request"},
      {R"({"id":1} {"id":2})", "", "", "invalid MCP request"},
  };
  // Every failure prints the message, because the cases carry no names.
  for (const Case& c : cases) {
    auto forward = extractMCPTargetRef(c.message);
    // An expected error ends the round here, so the checks further down never look into a result
    // that holds no value.
    if (!c.error.empty()) {
      ASSERT_FALSE(forward) << c.message;
      EXPECT_EQ(forward.error().Message(), c.error) << c.message;
      continue;
    }
    ASSERT_TRUE(forward) << c.message << ": " << forward.error().Message();
    EXPECT_EQ(forward->target_ref, c.ref) << c.message;
    // An untouched message must match byte for byte. One that lost its reference is written anew
    // without blanks, which is why the case with [1, 2] expects [1,2].
    EXPECT_EQ(forward->message, c.forwarded.empty() ? c.message : c.forwarded);
  }
}

// The peer of the owner socket is closed before the bridge starts, so its first write meets a
// broken connection. The result must be an ordinary error carrying the EPIPE text, with the
// process still alive to check it.
TEST(McpShimTest, AnOwnerThatHasGoneIsAWriteErrorNotASignal) {
  // owner[0] and agent[0] are the bridge's ends. agent[1] stays open until the bridge has
  // returned, so the agent's input never ends and cannot be what stops the bridge.
  int owner[2], agent[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, owner), 0);
  ASSERT_EQ(::pipe(agent), 0);
  ::close(owner[1]);
  // Stands in for the agent's standard output. It must stay empty, since no owner was there to
  // answer.
  base::StringWriter out;
  // Without the socket's own writer this test process would end by SIGPIPE here.
  auto bridged = bridgeMCPAgentStream(owner[0], agent[0], out);
  ::close(owner[0]);
  ::close(agent[0]);
  ::close(agent[1]);
  ASSERT_FALSE(bridged);
  EXPECT_EQ(bridged.error().Message(), std::strerror(EPIPE));
  EXPECT_EQ(out.Text(), "");
}

// Runs a scripted owner as a child process for each test. The owner and the shims get the same
// Env(), so both work under the one temporary cache directory. Tests feed the shim through its
// standard input and then compare what the shim printed with the lines the owner reports having
// read.
class McpShimRun : public ::testing::Test {
 protected:
  void SetUp() override { StartOwner(); }

  // Apart from SetUp so that a test can start another owner after the first has ended. It needs
  // the first line of the owner's output before it returns, and tests start their shims only after
  // that.
  void StartOwner() {
    owner_ = Start(
        {"/usr/bin/python3", std::string(TW_LINK_TESTDATA) + "/scripted_owner.py", "agent"}, Env());
    ASSERT_TRUE(owner_);
    FirstLine(*owner_);
  }

  std::vector<std::string> Env() const { return {"XDG_CACHE_HOME=" + dir_.path()}; }

  // Waits until the owner has read `count` lines and returns them.
  std::vector<std::string> OwnerLines(size_t count) {
    // Picks the owner's reports out of its whole output so far. A report is matched together with
    // the line feed before it, so "line " in the middle of other text does not count.
    auto lines = [](const std::string& out) {
      std::vector<std::string> found;
      // The search goes on one byte after the last match, because the line feed that ends one
      // report is also the start of the next match.
      for (size_t at = out.find("\nline "); at != std::string::npos;
           at = out.find("\nline ", at + 1)) {
        // Six is the length of the searched text, line feed included. In "ready\nline {}\n" the
        // match is at 5, so the report runs from 11 up to the line feed at 13 and gives "{}".
        const size_t begin = at + 6, end = out.find('\n', begin);
        // Without its line feed the report is still being written; counting it could end the wait
        // with half a line.
        if (end == std::string::npos) break;
        found.push_back(out.substr(begin, end - begin));
      }
      return found;
    };
    // A timeout is recorded as a failure but does not stop the function, which has to return a
    // value.
    EXPECT_TRUE(owner_->WaitForStdout(
        [&](const std::string& s) { return lines(s).size() >= count; }, kBound))
        << owner_->Stdout() << owner_->Stderr();
    // Reads the output again after the wait, so the result may hold more than `count` lines. Tests
    // compare its size to show that nothing extra arrived.
    return lines(owner_->Stdout());
  }

  // Every line the owner read, once the shim's end has ended its connection.
  std::vector<std::string> OwnerLinesAtTheEnd() {
    // Waiting for the exit comes first: only then is the output final and a count of the lines a
    // proof that no more will follow.
    EXPECT_EQ(owner_->Wait(kBound), 0) << owner_->Stderr();
    EXPECT_TRUE(owner_->Stdout().ends_with("\ndone\n"));
    return OwnerLines(0);
  }

  // Counts line feeds, so a last line still being written is not taken for a whole one. It takes
  // the child as a parameter because the tests use it on the shim, not on the owner.
  static bool HasLines(nativestream::ChildProcess& child, size_t count) {
    return child.WaitForStdout(
        [&](const std::string& s) {
          return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= count;
        },
        kBound);
  }

  // Declared before owner_ and therefore destroyed after it, so the directory outlasts the owner's
  // process object.
  nativestream::TempDir dir_;
  std::unique_ptr<nativestream::ChildProcess> owner_;
};

// A tools/call line of exactly `size` bytes, its line feed not counted.
std::string CallOfSize(int id, size_t size) {
  // The id is part of the measured length, so a longer id leaves less room for padding.
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"echo","arguments":{"pad":")";
  const std::string tail = R"("}}})";
  // The padding fills what head and tail leave. For id 1 and 49152 bytes that is 49152 - 90 - 4 =
  // 49058 letters. `size` must be at least the length of both together, or the unsigned
  // subtraction wraps round to a huge count.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Tests both sides of the bound on one shim: a line of 49152 bytes is forwarded whole, one of
// 49153 ends the shim with status 1.
TEST_F(McpShimRun, LinesUpToTheBoundPassUnchangedOneMoreEndsTheShim) {
  auto shim = Start(Link({"mcp"}), Env());
  ASSERT_TRUE(shim);
  const std::string largest = CallOfSize(1, 49152);
  ASSERT_EQ(largest.size(), 49152u);
  // The line feed makes this 49153 bytes on the pipe, which shows that the bound applies to the
  // line without it.
  shim->WriteStdin(base::AsBytes(largest + "\n"));
  ASSERT_TRUE(HasLines(*shim, 1)) << shim->Stderr();
  // Two lines are due: the opening that asks for an agent stream, and the request. The request
  // wraps the agent's line unchanged and has no target_ref member, because the message named no
  // target.
  const std::vector<std::string> lines = OwnerLines(2);
  EXPECT_EQ(lines[0], R"({"operation":"agent_stream"})");
  EXPECT_EQ(lines[1], R"({"operation":"request","payload":)" + largest + "}");
  // The owner's line, blanks and all, is what the agent reads.
  const std::string answer = shim->Stdout();
  EXPECT_TRUE(answer.starts_with(R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [)"))
      << answer.substr(0, 80);

  shim->WriteStdin(base::AsBytes(CallOfSize(2, 49153) + "\n"));
  // The input is still open here, so the exit comes from the long line and not from an end of
  // input.
  EXPECT_EQ(shim->Wait(kBound), 1);
  EXPECT_EQ(shim->Stderr(), Failure("MCP input line exceeds bound"));
  // Still the same two lines: no part of the long one was forwarded.
  EXPECT_EQ(OwnerLinesAtTheEnd().size(), 2u);
}

// Sends four lines with four fates. The notification and the unreadable line vanish without an
// answer, the malformed reference is refused by the shim itself under the request's own id, and
// the ping alone travels to the owner.
TEST_F(McpShimRun, HostNotificationsAndUnreadableLinesStayHereRefusalsAreAnsweredHere) {
  auto shim = Start(Link({"mcp"}), Env());
  ASSERT_TRUE(shim);
  shim->WriteStdin(base::AsBytes(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"arguments\":"
      "{\"target_ref\":\"t1a\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r\n"));
  // Closing at once is allowed: the shim must still deliver the ping's answer and then exit with
  // 0.
  shim->CloseStdin();
  EXPECT_EQ(shim->Wait(kBound), 0) << shim->Stderr();
  // The blanks tell who answered. The refusal is compact and comes from the shim; the ping's
  // answer has the blanks of the scripted owner.
  EXPECT_EQ(shim->Stdout(),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32602,\"message\":\"invalid "
            "agent target reference\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");
  // The ping was sent with a carriage return before its line feed, and neither reaches the
  // payload.
  EXPECT_EQ(OwnerLines(2),
            (std::vector<std::string>{
                R"({"operation":"agent_stream"})",
                R"({"operation":"request","payload":{"jsonrpc":"2.0","id":2,"method":"ping"}})"}));
  EXPECT_EQ(OwnerLinesAtTheEnd().size(), 2u);
}

// An end of input must not cut off a request already sent. The owner holds its answer back until
// it is told to release it, which fixes the order of events without any sleeping.
TEST_F(McpShimRun, ClosedInputWaitsForTheOutstandingResponse) {
  auto shim = Start(Link({"mcp"}), Env());
  ASSERT_TRUE(shim);
  shim->WriteStdin(base::AsBytes("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"slow\"}\n"));
  // The "held" line proves that the request is with the owner before the input closes, so the shim
  // does have an answer to wait for.
  ASSERT_TRUE(owner_->WaitForStdout(
      [](const std::string& s) { return s.find("\nheld\n") != std::string::npos; }, kBound));
  shim->CloseStdin();
  // The owner answers only now that the agent's side has ended.
  owner_->WriteStdin(base::AsBytes("release\n"));
  EXPECT_EQ(shim->Wait(kBound), 0) << shim->Stderr();
  EXPECT_EQ(shim->Stdout(), "{\"jsonrpc\": \"2.0\", \"id\": 9, \"result\": {}}\n");
}

// A response too deeply nested for simple handling must still settle its request. Otherwise the
// shim would go on waiting for id 4 after the input closes and miss the time bound.
TEST_F(McpShimRun, ADeepResponseCountsAsAnsweredWhenTheInputCloses) {
  auto shim = Start(Link({"mcp"}), Env());
  ASSERT_TRUE(shim);
  shim->WriteStdin(base::AsBytes("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"deep\"}\n"));
  // The answer has to be out before the input closes, so that the exit depends on the shim having
  // counted it.
  ASSERT_TRUE(HasLines(*shim, 1)) << shim->Stderr();
  shim->CloseStdin();
  EXPECT_EQ(shim->Wait(kBound), 0) << shim->Stderr();
  EXPECT_TRUE(shim->Stdout().starts_with(R"({"jsonrpc": "2.0", "id": 4, "result": {"deeper": [)"))
      << shim->Stdout().substr(0, 80);
  // The number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. Finding
  // it intact shows that the text was passed on and not rebuilt from parsed numbers.
  EXPECT_NE(shim->Stdout().find(R"({"n": 18446744073709551616})"), std::string::npos);
}

// Two ways in which the owner's side can fail a waiting request: an answer that is not JSON, and
// an end without any answer. Both must give status 1 and print nothing to the agent.
TEST_F(McpShimRun, AnOwnerThatEndsOrWritesNoJSONEndsTheShimWithAnError) {
  struct Case {
    std::string method;
    std::string err;  // empty: any failure
  } cases[] = {
      {"garble", Failure("native Link IPC returned an invalid MCP response")},
      {"quit", ""},
  };
  for (const Case& c : cases) {
    // The first round uses the owner from SetUp. Each round drops its owner at the end, so the
    // next one starts a new one here.
    if (owner_ == nullptr) StartOwner();
    auto shim = Start(Link({"mcp"}), Env());
    ASSERT_TRUE(shim);
    // The agent's side stays open: only the owner's end can end the shim.
    shim->WriteStdin(
        base::AsBytes("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + c.method + "\"}\n"));
    EXPECT_EQ(shim->Wait(kBound), 1) << c.method;
    if (c.err.empty()) {
      // For an owner that quits, only the program's prefix is required and the rest of the text is
      // left open.
      EXPECT_TRUE(shim->Stderr().starts_with("tw-link: ")) << shim->Stderr();
    } else {
      EXPECT_EQ(shim->Stderr(), c.err);
    }
    EXPECT_EQ(shim->Stdout(), "");
    // The old owner must be gone before another starts in the same cache directory. Its exit
    // status is not checked.
    owner_->Wait(kBound);
    owner_.reset();
  }
}

// The environment variable wins over the cache under the home directory. Without HOME the path
// starts at the root, and the client then fails with the hint about the packages.
std::string NpmDir() {
  if (const char* dir = std::getenv("TW_NPM_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/tarnwick/npm";
}

// What the SDK client printed.
struct SdkServer {
  std::string name;
  // Ties each JSON key to the field that receives it. The keys must match what the client script
  // prints; the structs below follow the same pattern.
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("name", &SdkServer::name)};
};
struct SdkForwarded {
  std::string operation;
  std::string target_ref;
  // Kept as raw text so that the test can look at the exact characters that were forwarded.
  jsonrecord::Raw payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("operation", &SdkForwarded::operation),
      jsonrecord::Member("target_ref", &SdkForwarded::target_ref),
      jsonrecord::Member("payload", &SdkForwarded::payload)};
};
struct SdkRefusal {
  int64_t code = 0;
  std::string message;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &SdkRefusal::code),
      jsonrecord::Member("message", &SdkRefusal::message)};
};
struct SdkOutcome {
  SdkServer server;
  std::vector<std::string> tools;
  SdkForwarded forwarded;
  // One entry for each refused call, keyed by the reference it used.
  std::map<std::string, SdkRefusal> refused;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("server", &SdkOutcome::server),
      jsonrecord::Member("tools", &SdkOutcome::tools),
      jsonrecord::Member("forwarded", &SdkOutcome::forwarded),
      jsonrecord::Member("refused", &SdkOutcome::refused)};
};

using McpShimSdk = McpShimRun;

// Lets the official client start the shim and judge the protocol from the agent's side, then reads
// the single JSON object it prints about what it saw.
TEST_F(McpShimSdk, OfficialClientTalksToTheOwnerThroughTheShim) {
  auto client = Start({"/usr/bin/node", std::string(TW_LINK_TESTDATA) + "/mcp_sdk_client.mjs",
                       NpmDir() + "/node_modules", TW_LINK_EXECUTABLE},
                      Env());
  ASSERT_TRUE(client);
  client->CloseStdin();
  ASSERT_EQ(client->Wait(kBound), 0)
      << client->Stderr() << "\n(scripts/deps.sh installs the npm packages)";
  SdkOutcome outcome;
  ASSERT_TRUE(jsonrecord::ReadLenient(client->Stdout(), outcome)) << client->Stdout();
  EXPECT_EQ(outcome.server.name, "scripted-owner");
  EXPECT_EQ(outcome.tools, std::vector<std::string>{"echo"});
  EXPECT_EQ(outcome.forwarded.operation, "request");
  EXPECT_EQ(outcome.forwarded.target_ref, "t12");
  // The arguments hold nothing but x, so target_ref was moved out of the payload and into the
  // envelope beside it.
  EXPECT_NE(outcome.forwarded.payload.text.find(R"("arguments":{"x":1})"), std::string::npos)
      << outcome.forwarded.payload.text;
  // The count is asserted before the loop, which would otherwise pass without checking anything on
  // an empty map.
  ASSERT_EQ(outcome.refused.size(), 3u) << client->Stdout();
  for (const auto& [ref, refusal] : outcome.refused) {
    EXPECT_EQ(refusal.code, -32602) << ref;
    EXPECT_NE(refusal.message.find("invalid agent target reference"), std::string::npos) << ref;
  }
  // Neither the host's notifications nor the refused calls reached the owner.
  for (const std::string& line : OwnerLines(1)) {
    // The loop covers all lines the owner has reported so far, not just the one it waited for.
    EXPECT_EQ(line.find("notifications/"), std::string::npos) << line;
    EXPECT_EQ(line.find("x12"), std::string::npos) << line;
    EXPECT_EQ(line.find("t1a"), std::string::npos) << line;
  }
}

// The owner's MCP host as the official SDK client meets it: tw-test-owner with scripted tools
// behind the real broker, reached through the shim.
class McpHostSdk : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  // Runs one owner and one client to their ends and returns the client's findings as JSON. A
  // failed start comes back as a JSON string, since the ASSERT macros cannot be used in a function
  // that returns a value.
  json Run(std::vector<std::string> owner_args, std::string_view mode) {
    owner_args.insert(owner_args.begin(), {TW_TEST_OWNER, "--mcp-tools"});
    owner_ = Start(owner_args, Env());
    if (!owner_) return "no owner";
    FirstLine(*owner_);
    auto client =
        Start({"/usr/bin/node", std::string(TW_LINK_TESTDATA) + "/mcp_host_sdk_client.mjs",
               NpmDir() + "/node_modules", TW_LINK_EXECUTABLE, std::string(mode)},
              Env());
    if (!client) return "no client";
    client->CloseStdin();
    EXPECT_EQ(client->Wait(kBound), 0)
        << client->Stderr() << "\n(scripts/deps.sh installs the npm packages)";
    // The owner's input is closed only after the client has finished. Waiting for its exit also
    // completes the output that Questions() reads later.
    owner_->CloseStdin();
    EXPECT_EQ(owner_->Wait(kBound), 0) << owner_->Stderr();
    // The last argument turns off exceptions: bad output gives a discarded value, which the object
    // check then reports together with the text.
    const json seen = json::parse(client->Stdout(), nullptr, false);
    EXPECT_TRUE(seen.is_object()) << client->Stdout();
    return seen;
  }
  // The chooser's questions that the owner printed.
  std::vector<std::string> Questions() const {
    std::vector<std::string> asked;
    std::istringstream lines(owner_->Stdout());
    for (std::string line; std::getline(lines, line);) {
      // Seven is the length of "choose ", so "choose Ein KI-Agent||1" yields "Ein KI-Agent||1".
      if (line.starts_with("choose ")) asked.push_back(line.substr(7));
    }
    return asked;
  }
  std::vector<std::string> Env() const { return {"XDG_CACHE_HOME=" + dir_.path()}; }
  // The client's error text repeats the code in front of the owner's message, so both have to be
  // built from the same number.
  static nlohmann::json Refused(std::string_view message) {
    return {{"code", -32001}, {"message", "MCP error -32001: " + std::string(message)}};
  }
  static std::string Assigned(std::string_view ref, std::string_view computer) {
    return "Ziel " + std::string(ref) + " zugeordnet: Zielrechner ID " + std::string(computer) +
           ". Andere Ziele bleiben gesperrt.";
  }

  nativestream::TempDir dir_;
  std::unique_ptr<nativestream::ChildProcess> owner_;
};

// With a single free session the agent gets its target without a question, and calls work without
// a reference. Once that session has ended, a new target must be requested and gets a new number.
TEST_F(McpHostSdk, OneFreeSessionIsTheFirstTargetAndAReplacedOneIsChosenAsTheNext) {
  const json seen = Run({"--sessions", "1"}, "one");
  EXPECT_EQ(seen["protocolVersion"], "2025-06-18");
  EXPECT_EQ(seen["capabilities"], json::parse(R"({"tools":{"listChanged":true}})"));
  EXPECT_EQ(seen["server"]["name"], "Tarnwick Link");
  EXPECT_EQ(seen["instructions"], std::string(kAgentStreamInstructions));
  EXPECT_EQ(seen["ping"], json::object());
  // The order of the tools counts here, since JSON arrays compare item by item.
  EXPECT_EQ(seen["tools"],
            json::parse(R"(["link_list_targets","link_request_target","echo","reconnect"])"));
  EXPECT_EQ(seen["echo"]["description"],
            "Answers with the session it ran on. Available only on a target assigned to this "
            "agent; target_ref selects it when needed.");
  // The pattern allows no leading zero: t12 fits, t0 and t01 do not.
  EXPECT_EQ(seen["echo"]["target_ref"]["pattern"], "^t[1-9][0-9]*$");
  EXPECT_EQ(seen["listed"], "1 zugewiesene TW-Link-Ziele");
  EXPECT_EQ(seen["echoed"], "echo from s1");
  EXPECT_EQ(seen["largest"], "echo from s1");
  EXPECT_EQ(seen["reconnected"], "echo from s1");
  // After its session ended the reference is gone, and the next target is chosen, never t1.
  EXPECT_EQ(seen["requested"], Assigned("t2", "223456781"));
  // One question only, and it belongs to the request for t2; the first target was assigned without
  // asking.
  EXPECT_EQ(Questions(), std::vector<std::string>{"Ein KI-Agent||1"});
  EXPECT_EQ(seen["ended"], Refused("unknown target reference"));
  EXPECT_EQ(seen["echoedAfter"], "echo from s2");
}

// With two free sessions nothing is assigned by itself, so the list starts with the two link tools
// alone. After two targets are assigned, a call has to say which one it means.
TEST_F(McpHostSdk, TwoFreeSessionsWaitForThePersonAndThenNeedReferences) {
  const json seen = Run({"--sessions", "2"}, "two");
  EXPECT_EQ(seen["tools"], json::parse(R"(["link_list_targets","link_request_target"])"));
  EXPECT_EQ(seen["requested"], Assigned("t1", "123456782"));
  EXPECT_EQ(seen["notified"], true);
  // Only a first target is automatic: the person is asked again, and follows the hint.
  EXPECT_EQ(seen["second"], Assigned("t2", "223456781"));
  // The middle field is the hint: empty in the first question, the wanted computer's ID in the
  // second. The last field is 2 both times.
  EXPECT_EQ(Questions(),
            (std::vector<std::string>{std::string(60, 'a') + "||2", "Ein KI-Agent|223456781|2"}));
  EXPECT_EQ(seen["withoutRef"], Refused("target reference required"));
  EXPECT_EQ(seen["unknownRef"], Refused("unknown target reference"));
  EXPECT_EQ(seen["echoed"], "echo from s2");
  EXPECT_EQ(seen["listed"], "2 zugewiesene TW-Link-Ziele");
  // The two link tools plus echo and reconnect, each listed once although two targets offer them.
  EXPECT_EQ(seen["toolsAfter"].size(), 4u);
  EXPECT_EQ(seen["longHint"], Refused("target hint too long"));
}

// Two sessions are needed here, since a single one would be assigned without a question and never
// reach the refusal.
TEST_F(McpHostSdk, AWindowLessOwnerCannotAskThePerson) {
  const json seen = Run({"--sessions", "2", "--window-less"}, "windowless");
  EXPECT_EQ(seen["requested"], Refused("local human target selection unavailable"));
}

}  // namespace
}  // namespace twlink::commandtest
