// The agent's client commands: the bridges in-process against a test that plays the owner on a
// socket pair, with the waits on a stepped clock; the commands' own refusals and bounds run from
// outside; and whole conversations of the real program with the real broker of tw-test-owner.
#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/gui/prepared_lan_test_util.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace twlink::commandtest::agentcommands {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

std::string Message(const base::Status& status) { return status ? "" : status.error().Message(); }

// Standard output of a command running on another task.
class Output final : public base::Writer {
 public:
  base::IoResult Write(base::ByteSpan data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    changed_.notify_all();
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  // Blocks until the output holds `part`.
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return text_.find(part) != text_.npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// The owner's end of a pipe command's socket, played by the test, and the agent's input.
class OwnerEnd {
 public:
  OwnerEnd() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    owner_.Reset(pair[0]);
    client_.Reset(pair[1]);
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    input_.Reset(pipe[0]);
    agent_.Reset(pipe[1]);
  }
  int client() const { return client_.get(); }
  int input() const { return input_.get(); }

  void Say(std::string_view line) {
    const std::string bytes = std::string(line) + "\n";
    ASSERT_EQ(::write(owner_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next line the command wrote to the owner, without its line feed.
  std::string Heard() {
    while (true) {
      const size_t feed = heard_.find('\n');
      if (feed != std::string::npos) {
        std::string line = heard_.substr(0, feed);
        heard_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(owner_.get(), chunk, sizeof(chunk));
      if (n <= 0) return "<closed>";
      heard_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Type(std::string_view text) {
    ASSERT_EQ(::write(agent_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() { agent_.Reset(); }
  // From now on the command's writes fail, as after the owner ended its conversation, while
  // what the owner says still arrives.
  void StopHearing() { ASSERT_EQ(::shutdown(owner_.get(), SHUT_RD), 0); }
  void Hangup() { owner_.Reset(); }

 private:
  base::UniqueFd owner_, client_, input_, agent_;
  std::string heard_;
};

// A command on a task of its own and what it returned.
class Running {
 public:
  explicit Running(std::function<base::Status()> command)
      : thread_([this, command = std::move(command)] {
          base::Status status = command();
          std::lock_guard lock(mu_);
          result_ = std::move(status);
          done_.notify_all();
        }) {}
  ~Running() { thread_.join(); }
  base::Status Result() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(done_.wait_for(lock, kBound, [&] { return result_.has_value(); }));
    return result_.value_or(base::Fail("still running"));
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<base::Status> result_;
  std::thread thread_;
};

bool OnePending(const std::vector<std::chrono::nanoseconds>& pending) {
  return pending.size() == 1;
}

const std::string kWaiting = R"({"state":"waiting"})";

// The commands with their owner's socket in a directory of the test: in-process with the window's
// start on a stepped clock, or run from outside against a scripted owner or tw-test-owner.
class AgentCommandsTest : public ::testing::Test {
 protected:
  AgentCommandsTest() {
    seams_.clock = clock_;
    seams_.socket = dir_.path() + "/TarnwickLink/run/agent.sock";
    seams_.executable = [] { return std::string("/opt/tw/TarnwickLink"); };
    seams_.startGUI = [this](const std::string& executable, const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      started_.push_back(executable);
      started_.insert(started_.end(), args.begin(), args.end());
      if (!listen_) return base::Ok();
      auto listener = listenAgentIPCAt(seams_.socket);
      if (!listener) return base::Status(base::Fail(listener.error()));
      listener_ = std::move(*listener);
      return base::Ok();
    };
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::vector<std::string> Env() const { return {"XDG_CACHE_HOME=" + dir_.path()}; }

  std::unique_ptr<nativestream::ChildProcess> ScriptedOwner(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TW_LINK_TESTDATA) + "/scripted_owner.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto owner = Start(argv, Env());
    if (owner) FirstLine(*owner);
    return owner;
  }
  static std::string RequestLine(nativestream::ChildProcess& owner) {
    EXPECT_EQ(owner.Wait(kBound), 0) << owner.Stderr();
    const std::string out = owner.Stdout();
    const size_t at = out.find("\nline ");
    if (at == std::string::npos) return "";
    const size_t begin = at + 6;
    return out.substr(begin, out.find('\n', begin) - begin);
  }
  std::unique_ptr<nativestream::ChildProcess> TestOwner(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TW_TEST_OWNER);
    auto owner = Start(args, Env());
    if (owner) FirstLine(*owner);
    return owner;
  }

  // tw-test-owner and a plain `gui-connect` pipe on it that a person's connection in the window
  // bound; either is null when it failed.
  struct Bound {
    std::unique_ptr<nativestream::ChildProcess> owner, pipe;
  };
  Bound BoundPlainPipe() {
    Bound bound{.owner = TestOwner({"--sessions", "0"})};
    if (!bound.owner) return {};
    bound.pipe = Start(Link({"gui-connect", "--computer-id", "123456789"}), Env());
    if (!bound.pipe) return {};
    EXPECT_TRUE(bound.owner->WaitForStdout(
        [](const std::string& s) { return s.find("prefill |mobile|123456789\n") != s.npos; },
        kBound));
    bound.owner->WriteStdin(base::AsBytes("connect\n"));
    if (!bound.pipe->WaitForStdout(
            [](const std::string& s) { return s.find("\"connected\"") != s.npos; }, kBound)) {
      ADD_FAILURE() << bound.pipe->Stderr();
      bound.pipe.reset();
    }
    return bound;
  }

  nativestream::TempDir dir_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>();
  agentCommandSeams seams_;
  std::mutex mu_;
  std::vector<std::string> started_;
  bool listen_ = false;
  std::unique_ptr<unixAgentListener> listener_;
};

TEST_F(AgentCommandsTest, PlainPipeKeepsAliveEveryHalfSecondAcksAndThenCopiesInput) {
  continuous::FakeClock clock;
  OwnerEnd owner;
  Output out;
  const agentIPCRequest request{.operation = "direct", .computer_id = "123456789"};
  Running bridge([&] {
    return bridgeAgentIPCWithPassword(owner.client(), owner.input(), out, request, clock);
  });
  EXPECT_EQ(owner.Heard() + "\n", encodeAgentIPCRequest(request));
  const std::vector<std::string> said = {
      R"({"state":"waiting_for_human","confirmation_code":""})", R"({"state":"gui_visible"})",
      R"({"state":"claim_ready","challenge":"c-1"})", R"({"state":"connected","target_ref":"t1"})",
      R"({"state":"ok"})"};
  owner.Say(said[0]);
  owner.Say(said[1]);
  for (int beat = 0; beat < 3; ++beat) {
    ASSERT_TRUE(clock.WaitForPending({milliseconds(500)}));
    clock.Advance(milliseconds(500));
    EXPECT_EQ(owner.Heard(), kWaiting) << beat;
  }
  owner.Say(said[2]);
  EXPECT_EQ(owner.Heard(), R"({"state":"claim_ack","challenge":"c-1"})");
  // The acknowledgement stopped the keep-alive.
  EXPECT_TRUE(clock.WaitForPending(std::vector<std::chrono::nanoseconds>{}));
  owner.Say(said[3]);
  ASSERT_TRUE(out.WaitFor("t1"));
  owner.Type("{\"request_id\":\"r1\"}\nraw");
  EXPECT_EQ(owner.Heard(), "{\"request_id\":\"r1\"}");
  owner.Say(said[4]);
  ASSERT_TRUE(out.WaitFor("ok"));
  owner.Hangup();
  EXPECT_EQ(Message(bridge.Result()), "EOF");
  std::string copied;
  for (const std::string& line : said) copied += line + "\n";
  EXPECT_EQ(out.Text(), copied);
}

TEST_F(AgentCommandsTest, PlainPipeEndsOnTheOwnersTerminalStates) {
  struct Row {
    std::string line;
    std::string failure;     // empty: ends without failure
    bool connected = false;  // the line answers a request of the bound pipe
  };
  const Row rows[] = {
      {R"({"state":"expired"})", ""},
      {R"({"state":"rejected","reason":"x"})", ""},
      {R"({"state":"unavailable","reason":"claim_cancelled"})", ""},
      {R"({"state":"claim_ready"})", "local claim challenge unavailable"},
      {R"({"state":"claim_ready","challenge":""})", "local claim challenge unavailable"},
      // Once bound, the owner's refusal of a request is the pipe's failure.
      {R"({"state":"rejected","reason":"bounded_json_required"})",
       "agent request rejected: bounded_json_required", true},
      {R"({"state":"rejected","reason":"unknown_local_command"})",
       "agent request rejected: unknown_local_command", true},
      {R"({"state":"unavailable","reason":"capture failed"})",
       "agent request unavailable: capture failed", true},
      {R"({"state":"expired"})", "agent request expired", true},
  };
  for (const Row& row : rows) {
    continuous::FakeClock clock;
    OwnerEnd owner;
    Output out;
    Running bridge([&] {
      return bridgeAgentIPCWithPassword(owner.client(), owner.input(), out,
                                        {.operation = "resume", .confirmation_code = "c"}, clock);
    });
    owner.Heard();
    // Lines that are no object, or of no state it knows, change nothing.
    owner.Say("not json");
    owner.Say("[1]");
    owner.Say(R"({"state":"connection_starting"})");
    if (row.connected) {
      owner.Say(R"({"state":"connected","target_ref":"t1"})");
      owner.Say(R"({"request_id":"r1","state":"completed"})");
    }
    owner.Say(row.line);
    EXPECT_EQ(Message(bridge.Result()), row.failure) << row.line;
    EXPECT_TRUE(out.Text().ends_with(row.line + "\n")) << out.Text();
  }
}

TEST_F(AgentCommandsTest, LockstepHandsOverThePasswordOnceAndAnswersEachPollAfter100ms) {
  continuous::FakeClock clock;
  OwnerEnd owner;
  Output out;
  agentIPCRequest request{.operation = "direct", .computer_id = "123456789"};
  request.password_stdin = true;
  Running bridge([&] {
    return bridgeAgentIPCWithPassword(owner.client(), owner.input(), out, request, clock);
  });
  EXPECT_EQ(owner.Heard() + "\n", encodeAgentIPCRequest(request));
  owner.Type("  secret-pass\r\n{\"request_id\":\"r1\",\"operation\":\"session_status\"}\n");
  owner.Say(R"({"state":"waiting_for_human","confirmation_code":""})");
  owner.Say(R"({"state":"gui_visible"})");
  // "c2VjcmV0LXBhc3M=" is standard base64 of the trimmed password.
  EXPECT_EQ(owner.Heard(), R"({"state":"password_submit","password":"c2VjcmV0LXBhc3M="})");
  for (int poll = 0; poll < 2; ++poll) {
    owner.Say(R"({"state":"agent_poll"})");
    ASSERT_TRUE(clock.WaitForPending({milliseconds(100)}));
    clock.Advance(milliseconds(100));
    EXPECT_EQ(owner.Heard(), kWaiting);
  }
  // A second window signal hands nothing over again.
  owner.Say(R"({"state":"gui_visible"})");
  owner.Say(R"({"state":"password_received"})");
  owner.Say(R"({"state":"claim_ready","challenge":"c-2"})");
  EXPECT_EQ(owner.Heard(), R"({"state":"claim_ack","challenge":"c-2"})");
  owner.Say(R"({"state":"connected","channel":"owner_bound_stdio","target_ref":"t1"})");
  EXPECT_EQ(owner.Heard(), R"({"request_id":"r1","operation":"session_status"})");
  owner.Say(R"({"request_id":"r1","state":"completed"})");
  owner.Type(R"({"request_id":"r2","operation":"session_end"})"
             "\n");
  EXPECT_EQ(owner.Heard(), R"({"request_id":"r2","operation":"session_end"})");
  owner.Say(R"({"request_id":"other","state":"completed"})");
  EXPECT_EQ(Message(bridge.Result()),
            "session_end completion response rejected: state=\"completed\" "
            "request_id_present=true request_id_match=false");
  const std::string text = out.Text();
  const size_t asked = text.find(R"({"state":"password_input_requested"})");
  const size_t sent = text.find(R"({"state":"password_frame_sent"})");
  EXPECT_LT(text.find("gui_visible"), asked);
  EXPECT_LT(asked, sent);
  EXPECT_LT(sent, text.find("agent_poll"));
  EXPECT_EQ(text.find(R"({"state":"password_input_requested"})", sent), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("{\"request_id\":\"r1\",\"state\":\"completed\"}\n"
                     "{\"request_id\":\"other\",\"state\":\"completed\"}\n"))
      << text;
}

// The owner may end the conversation before it reads what the pipe answers: the pipe's write then
// fails, and the owner's last line, already on its way, is what the agent gets.
TEST_F(AgentCommandsTest, AnOwnersLastLineBeforeAFailedAnswerStillReachesTheAgent) {
  const std::string cancelled = R"({"state":"unavailable","reason":"claim_cancelled"})";
  struct Row {
    std::string name;
    bool lockstep;
    std::vector<std::string> said;
    std::string failure;  // empty: ends without failure
  };
  const Row rows[] = {
      {"poll answer", true, {R"({"state":"agent_poll"})", cancelled}, ""},
      {"acknowledgement", true, {R"({"state":"claim_ready","challenge":"c"})", cancelled}, ""},
      {"password",
       true,
       {R"({"state":"waiting_for_human","confirmation_code":""})", R"({"state":"gui_visible"})",
        cancelled},
       ""},
      {"plain acknowledgement",
       false,
       {R"({"state":"claim_ready","challenge":"c"})", cancelled},
       ""},
      // Without a last line the failed write is the failure.
      {"nothing more", true, {R"({"state":"agent_poll"})"}, "Broken pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    continuous::FakeClock clock;
    OwnerEnd owner;
    Output out;
    agentIPCRequest request{.operation = "direct", .computer_id = "123456789"};
    request.password_stdin = row.lockstep;
    owner.Type("secret-pass\n");
    Running bridge([&] {
      return bridgeAgentIPCWithPassword(owner.client(), owner.input(), out, request, clock);
    });
    EXPECT_EQ(owner.Heard() + "\n", encodeAgentIPCRequest(request));
    owner.StopHearing();
    for (const std::string& line : row.said) owner.Say(line);
    owner.Hangup();
    if (row.said.front() == R"({"state":"agent_poll"})") {
      ASSERT_TRUE(clock.WaitForPending({milliseconds(100)}));
      clock.Advance(milliseconds(100));
    }
    EXPECT_EQ(Message(bridge.Result()), row.failure);
    EXPECT_TRUE(out.Text().ends_with(row.said.back() + "\n")) << out.Text();
  }
}

TEST_F(AgentCommandsTest, SessionEndNeedsItsOwnCompletedReply) {
  const std::string end = R"({"request_id":"r2","operation":"session_end"})";
  struct Row {
    std::string sent, reply, failure;
  };
  const std::string rejected = "session_end completion response rejected: ";
  const Row rows[] = {
      {end, R"({"request_id":"r2","state":"completed","result":{}})", ""},
      {end, R"({"state":"completed"})",
       rejected + "state=\"completed\" request_id_present=false request_id_match=false"},
      {end, R"({"request_id":"r2","state":"failed"})",
       rejected + "state=\"failed\" request_id_present=true request_id_match=true"},
      {end, "garbled", rejected + "state=\"\" request_id_present=false request_id_match=false"},
      {R"({"operation":"session_end"})", R"({"request_id":"r2","state":"completed"})",
       rejected + "state=\"completed\" request_id_present=true request_id_match=false"},
      // Any other request takes any reply, and the end of input ends the phase.
      {R"({"request_id":"r3","operation":"status"})", "garbled", ""},
  };
  for (const Row& row : rows) {
    OwnerEnd owner;
    Output out;
    owner.Type(row.sent + "\n");
    owner.EndInput();
    owner.Say(row.reply);
    base::FdReader from_owner_fd(owner.client());
    BufferedLineReader from_owner(from_owner_fd, 4096);
    base::FdReader input_fd(owner.input());
    BufferedLineReader input(input_fd, 4096);
    EXPECT_EQ(Message(bridgeAgentRequestsLockstep(owner.client(), from_owner, input, out)),
              row.failure)
        << row.sent << " / " << row.reply;
    EXPECT_EQ(owner.Heard(), row.sent);
    EXPECT_EQ(out.Text(), row.reply + "\n");
  }
}

TEST_F(AgentCommandsTest, PasswordLineIsBoundedAndTrimmed) {
  struct Row {
    std::string input;
    std::string password;  // empty: refused with `failure`
    std::string failure;
  };
  const Row rows[] = {
      {"secret-pass\n", "secret-pass", ""},
      {" secret-pass \r\nnext\n", "secret-pass", ""},
      {"secret-pass", "secret-pass", ""},
      {"short\n", "", "bounded password file required"},
      {"", "", "bounded password file required"},
      {std::string(1025, 'p') + "\n", "", "bounded password file required"},
      {std::string(4097, 'p') + "\n", "", "bounded password line required on password-pipe"},
  };
  for (const Row& row : rows) {
    base::SpanReader source(base::AsBytes(row.input));
    BufferedLineReader lines(source, 512);
    auto password = readPasswordFromAgentPipe(lines);
    if (row.password.empty()) {
      ASSERT_FALSE(password) << row.input.size();
      EXPECT_EQ(password.error().Message(), row.failure);
    } else {
      ASSERT_TRUE(password) << password.error().Message();
      EXPECT_EQ(std::string(password->begin(), password->end()), row.password);
    }
  }
}

TEST_F(AgentCommandsTest, WithoutAnOwnerTheStandInStartsAndIsGivenUpAfter20s) {
  Output out;
  const std::vector<std::string> args = {"--computer-id", "123 456 789"};
  Running command([&] { return guiConnectCommand(args, STDIN_FILENO, out, seams_); });
  ASSERT_TRUE(clock_->WaitForPending({milliseconds(25)}));
  EXPECT_EQ(Started(), (std::vector<std::string>{"/opt/tw/TarnwickLink", "gui", "--relay", "",
                                                 "--endpoint-type", "mobile", "--computer-id",
                                                 "123 456 789"}));
  clock_->Advance(milliseconds(19975));
  // Still dialling just before the bound.
  ASSERT_TRUE(clock_->WaitForPending(OnePending));
  clock_->Advance(milliseconds(25));
  EXPECT_EQ(Message(command.Result()), "local Tarnwick Link GUI did not become ready");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(AgentCommandsTest, AnOwnerThatComesUpIsDialled) {
  listen_ = true;
  auto connection = ensureAgentGUI({}, seams_);
  ASSERT_TRUE(connection) << connection.error().Message();
  EXPECT_EQ(Started(), (std::vector<std::string>{"/opt/tw/TarnwickLink", "gui"}));
  EXPECT_TRUE(clock_->Pending().empty());
}

// One connection of a test owner on the seams' socket: its request line, then `reply`.
std::string Accept(int fd, std::string_view reply) {
  base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  std::string line;
  char c = 0;
  while (conn && ::read(conn.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::string bytes = std::string(reply) + "\n";
  if (conn) EXPECT_EQ(::write(conn.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  return line;
}

TEST_F(AgentCommandsTest, APreparedRouteTravelsInTheDirectRequestAndTheWindowGetsNoArguments) {
  const std::string descriptor = dir_.path() + "/connection.json";
  const std::string key = dir_.path() + "/lan.key";
  WriteFile(descriptor, PreparedDescriptor("automatic"));
  WriteFile(key, kPreparedLANKey);
  WriteFile(dir_.path() + "/open.json", PreparedDescriptor("automatic"), 0644);
  WriteFile(dir_.path() + "/upper.key", "ABCDEF" + kPreparedLANKey.substr(6));
  const std::vector<std::string> route = {
      "--descriptor-file", descriptor, "--lan-auth-file", key, "--lan-discovery", "10.0.0.2:41971"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = route;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string combined =
      "prepared LAN source cannot be combined with another target or Relay";
  struct Row {
    std::vector<std::string> args;
    std::string failure;
  };
  const Row rows[] = {
      {with({"--relay", "relay.example.test:443"}), combined},
      {with({"--endpoint-type", "companion"}), combined},
      {with({"--computer-id", "987654321"}), combined},
      {with({"--descriptor-file", dir_.path() + "/open.json"}),
       "private file permissions rejected"},
      {with({"--lan-auth-file", dir_.path() + "/upper.key"}),
       "Mobile LAN authentication material rejected"},
      {with({"--lan-discovery", "10.0.0.02:41971"}),
       "numeric Mobile LAN discovery address required"},
      {with({"--lan-fallback-relay", "--descriptor-file", dir_.path() + "/missing.json"}), ""},
  };
  for (const Row& row : rows) {
    Output out;
    base::Status status = guiConnectCommand(row.args, STDIN_FILENO, out, seams_);
    ASSERT_FALSE(status);
    if (!row.failure.empty()) EXPECT_EQ(status.error().Message(), row.failure);
  }
  EXPECT_TRUE(Started().empty());

  ASSERT_TRUE(makeDirectories(dir_.path() + "/TarnwickLink/run"));
  auto listener = listenAgentIPCAt(seams_.socket);
  ASSERT_TRUE(listener) << listener.error().Message();
  base::UniqueFd fd = (*listener)->TakeFd();
  Output out;
  Running command([&] {
    return guiConnectCommand(with({"--computer-id", "123456789", "--lan-fallback-relay"}),
                             STDIN_FILENO, out, seams_);
  });
  EXPECT_EQ(Accept(fd.get(), R"({"state":"gui_visible"})"), R"({"operation":"activate"})");
  const std::string request = Accept(fd.get(), R"({"state":"unavailable"})");
  EXPECT_TRUE(command.Result());
  const json sent = json::parse(request);
  EXPECT_EQ(sent["operation"], "direct");
  EXPECT_EQ(sent["endpoint_type"], "mobile");
  EXPECT_EQ(sent["computer_id"], "123456789");
  EXPECT_EQ(sent["descriptor"], json::parse(PreparedDescriptor("automatic")));
  EXPECT_EQ(sent["lan_discovery"], "10.0.0.2:41971");
  EXPECT_EQ(sent["lan_fallback_relay"], true);
  EXPECT_TRUE(sent["lan_authentication"].is_string());
  EXPECT_FALSE(sent.contains("relay"));
  EXPECT_TRUE(Started().empty());
}

TEST_F(AgentCommandsTest, NativeGUIExecutableOnWindowsIsTheGUIBeside) {
  auto file = [](const char*, struct stat* st) {
    st->st_mode = S_IFREG;
    return 0;
  };
  auto directory = [](const char*, struct stat* st) {
    st->st_mode = S_IFDIR;
    return 0;
  };
  auto missing = [](const char*, struct stat*) { return -1; };
  const std::string refused =
      "native Windows GUI is unavailable; use the Windows x64 package for graphical password "
      "entry";
  struct Row {
    std::string path, os;
    int (*stat)(const char*, struct stat*);
    std::string want;
  };
  const Row rows[] = {
      {"/opt/tw/TarnwickLink", "linux", missing, "/opt/tw/TarnwickLink"},
      {"C:\\tw\\tarnwicklinkgui.EXE", "windows", missing, "C:\\tw\\tarnwicklinkgui.EXE"},
      {"C:\\tw\\TarnwickLink.exe", "windows", file, "C:\\tw\\TarnwickLinkGUI.exe"},
      {"C:\\tw\\TarnwickLink.exe", "windows", directory, refused},
      {"C:\\tw\\TarnwickLink.exe", "windows", missing, refused},
  };
  for (const Row& row : rows) {
    auto got = nativeGUIExecutable(row.path, row.os, row.stat);
    EXPECT_EQ(got ? *got : got.error().Message(), row.want) << row.path;
  }
}

// The one continuation request that makes the request line with `token` exactly as long as the
// owner reads one, `more` bytes longer with `more`.
std::string RequestFillingTheLine(const std::string& token, size_t more = 0) {
  const std::string head =
      R"({"operation":"continue","continuation_token":")" + token + R"(","requests":[)";
  const std::string tail = "]}\n";
  return "\"" + std::string(kAgentIPCMaxLine - head.size() - tail.size() - 2 + more, 'x') + "\"";
}

TEST_F(AgentCommandsTest, RefusalsComeBeforeTheOwnerIsAsked) {
  const std::string token(43, 't');
  std::string full_batch = token + "\n";
  for (int i = 0; i < 32; ++i) full_batch += "{}\n";
  const std::string continuation =
      "continue accepts the token and optional requests only on standard input";
  const std::string bounded_token = "bounded continuation token required on standard input";
  const std::string one_value = "continuation requests must be one JSON value per line";
  struct Row {
    std::vector<std::string> args;
    std::string input, failure;
  };
  const Row rows[] = {
      {{"gui-connect", "--password-stdin", "--password-pipe", "p"},
       "",
       "password-stdin and password-pipe are mutually exclusive"},
      {{"gui-connect", "--computer-id", "123456789", "--lan-discovery", "10.0.0.2:41971"},
       "",
       "LAN options require their prepared descriptor"},
      {{"gui-connect", "--computer-id", "123456789", "--lan-fallback-relay"},
       "",
       "LAN options require their prepared descriptor"},
      {{"gui-connect", "--relay", "relay.example:443", "--computer-id", "123456789"},
       "",
       "ID login uses the target route from Registry; no Relay override is allowed"},
      {{"gui-connect", "--computer-id", "12345"}, "", "canonical Registry Computer ID required"},
      {{"gui-connect", "--computer-id", "123456789", "--password-pipe", "p"},
       "",
       "password-pipe is supported only on Windows"},
      {{"resume"}, "", "confirmation-code required"},
      {{"resume", "--confirmation-code", " \t"}, "", "confirmation-code required"},
      {{"resume", "--confirmation-code", "amber042tiger"},
       "",
       "prepared Tarnwick Link GUI unavailable"},
      {{"resume-code", "ignored"}, "", "prepared Tarnwick Link GUI unavailable"},
      {{"continue", "stray"}, token, continuation},
      {{"continue"}, "", bounded_token},
      {{"continue"}, std::string(31, 't') + "\n", bounded_token},
      {{"continue"}, std::string(129, 't') + "\n", bounded_token},
      {{"continue"}, std::string(20, 't') + " " + std::string(20, 't') + "\n", bounded_token},
      {{"continue"}, std::string(600000, 't'), bounded_token},
      {{"continue"}, full_batch + "\n", "at most 32 continuation requests are allowed"},
      {{"continue"}, full_batch + "{}", "at most 32 continuation requests are allowed"},
      {{"continue"}, token + "\n{} {}\n", one_value},
      {{"continue"}, token + "\n\"" + std::string(49150, 'x') + "\"\n{}\n", one_value},
      // Within the requests' own bound, but a line longer than the owner reads.
      {{"continue"}, token + "\n" + RequestFillingTheLine(token, 1) + "\n", one_value},
      {{"continue"},
       token + "\n\"" + std::string(20000, 'x') + "\"\n\"" + std::string(20000, 'x') + "\"\n",
       one_value},
      {{"continue"},
       token + "\n\"" + std::string(600000, 'x') + "\"\n",
       "bounded continuation request input required"},
      {{"continue"}, full_batch, "prepared Tarnwick Link GUI unavailable"},
  };
  for (const Row& row : rows) {
    Ran ran = RunLink(row.args, Env(), row.input);
    EXPECT_EQ(ran.status, 1) << row.failure;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure(row.failure)) << row.args.front() << " " << row.input.size();
  }
}

TEST_F(AgentCommandsTest, ContinueSendsItsBatchAndResumeCodeCopiesItsBoundedReply) {
  const std::string token(43, 't');
  struct Row {
    std::vector<std::string> args;
    std::string input, reply_size, line, out;
  };
  const std::string small = "\"" + std::string(97, 'x') + "\"\n";
  const Row rows[] = {
      {{"continue"},
       " " + token + " \n",
       "100",
       R"({"operation":"continue","continuation_token":")" + token + "\"}",
       small},
      {{"continue"},
       token + "\n\n {\"a\": 1} \n\n[2]",
       "100",
       R"({"operation":"continue","continuation_token":")" + token +
           R"(","requests":[{"a": 1},[2]]})",
       small},
      {{"continue"},
       token + "\n" + RequestFillingTheLine(token) + "\n",
       "100",
       R"({"operation":"continue","continuation_token":")" + token + R"(","requests":[)" +
           RequestFillingTheLine(token) + "]}",
       small},
      {{"resume-code"}, "", "100", R"({"operation":"resume_code"})", small},
      {{"resume-code"},
       "",
       "40000",
       R"({"operation":"resume_code"})",
       "\"" + std::string(32767, 'x')},
  };
  for (const Row& row : rows) {
    auto owner = ScriptedOwner({"reply", row.reply_size, "lf"});
    ASSERT_TRUE(owner);
    Ran ran = RunLink(row.args, Env(), row.input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, row.out) << row.reply_size;
    EXPECT_EQ(RequestLine(*owner), row.line);
  }
}

TEST_F(AgentCommandsTest, AnOwnerWhoseWindowCannotBeShownGivesItsReason) {
  auto owner = TestOwner({"--window-refuses", "window closing"});
  ASSERT_TRUE(owner);
  Ran ran = RunLink({"gui-connect", "--computer-id", "123456789"}, Env());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, Failure("window closing"));
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

// The lines of a command's standard output, each an object.
std::vector<json> Lines(const std::string& text) {
  std::vector<json> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    lines.push_back(json::parse(text.substr(begin, end - begin), nullptr, false));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> States(const std::vector<json>& lines) {
  std::vector<std::string> states;
  for (const json& line : lines) {
    if (line.is_object() && line.contains("state")) states.push_back(line["state"]);
  }
  return states;
}

const json* FirstOf(const std::vector<json>& lines, std::string_view state) {
  for (const json& line : lines) {
    if (line.is_object() && line.value("state", "") == state) return &line;
  }
  return nullptr;
}

const std::string kStatus = R"({"request_id":"r1","operation":"session_status","arguments":{}})";
const std::string kEnd = R"({"request_id":"r2","operation":"session_end","arguments":{}})";

TEST_F(AgentCommandsTest, AHandedOverPasswordStartsTheSessionTheLockstepPipeHolds) {
  auto owner = TestOwner({"--sessions", "0"});
  ASSERT_TRUE(owner);
  auto pipe = Start(Link({"gui-connect", "--computer-id", "123456789", "--password-stdin"}), Env());
  ASSERT_TRUE(pipe);
  pipe->WriteStdin(base::AsBytes("secret-pass\n" + kStatus + "\n" + kEnd + "\n"));
  EXPECT_EQ(pipe->Wait(kBound), 0) << pipe->Stderr();
  const std::vector<json> lines = Lines(pipe->Stdout());
  const std::vector<std::string> states = States(lines);
  // The launch's progress words may race the probe for the conversation's pass, so only the
  // steps that follow one another are ordered here.
  const std::vector<std::string> order = {
      "waiting_for_human",   "gui_visible",       "password_input_requested",
      "password_frame_sent", "password_received", "claim_ready",
      "connected",           "completed"};
  size_t at = 0;
  for (const std::string& state : states) {
    if (at < order.size() && state == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size()) << pipe->Stdout();
  EXPECT_NE(std::find(states.begin(), states.end(), "agent_poll"), states.end());
  const json* first = FirstOf(lines, "waiting_for_human");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["confirmation_code"], "");
  EXPECT_EQ((*first)["continuation_token"].get<std::string>().size(), 43u);
  const json* connected = FirstOf(lines, "connected");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["channel"], "owner_bound_stdio");
  EXPECT_EQ((*connected)["target_ref"], "t1");
  EXPECT_EQ((*connected)["endpoint"], "mobile:123456789");
  EXPECT_TRUE((*connected)["discovery"].contains("fast_start"));
  EXPECT_EQ((*connected)["context_delta"], json::parse(R"({"screen":"home"})"));
  // One reply per request line, the last the session's end.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["request_id"], "r1");
  EXPECT_EQ(lines.back()["request_id"], "r2");
  EXPECT_EQ(lines.back()["state"], "completed");
  EXPECT_TRUE(owner->WaitForStdout(
      [](const std::string& s) { return s.find("launch mobile|123456789\n") != s.npos; }, kBound));
  EXPECT_NE(owner->Stdout().find("prefill |mobile|123456789\n"), std::string::npos);
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

TEST_F(AgentCommandsTest, APersonConnectingInTheWindowBindsThePlainPipe) {
  auto [owner, pipe] = BoundPlainPipe();
  ASSERT_TRUE(owner && pipe);
  pipe->WriteStdin(base::AsBytes(kStatus + "\n" + kEnd + "\n"));
  // The owner closes the pipe once the session's end was delivered.
  EXPECT_EQ(pipe->Wait(kBound), 1);
  EXPECT_EQ(pipe->Stderr(), Failure("EOF"));
  const std::vector<json> lines = Lines(pipe->Stdout());
  const std::vector<std::string> states = States(lines);
  EXPECT_EQ(std::find(states.begin(), states.end(), "agent_poll"), states.end());
  const json* connected = FirstOf(lines, "connected");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["target_ref"], "t1");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["request_id"], "r1");
  EXPECT_EQ(lines.back()["request_id"], "r2");
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

TEST_F(AgentCommandsTest, AFailedStartEndsTheLockstepPipeWithTheOwnersCancellation) {
  auto owner = TestOwner({"--sessions", "0", "--launch-fails", "relay unreachable"});
  ASSERT_TRUE(owner);
  auto pipe = Start(Link({"gui-connect", "--computer-id", "123456789", "--password-stdin"}), Env());
  ASSERT_TRUE(pipe);
  pipe->WriteStdin(base::AsBytes("secret-pass\n"));
  EXPECT_EQ(pipe->Wait(kBound), 0) << pipe->Stderr();
  EXPECT_EQ(pipe->Stderr(), "");
  const std::vector<json> lines = Lines(pipe->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json::parse(R"({"state":"unavailable","reason":"claim_cancelled"})"))
      << pipe->Stdout();
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

TEST_F(AgentCommandsTest, ARequestTheOwnerRejectsEndsTheBoundPlainPipeAsAFailure) {
  auto [owner, pipe] = BoundPlainPipe();
  ASSERT_TRUE(owner && pipe);
  pipe->WriteStdin(base::AsBytes("not json\n"));
  EXPECT_EQ(pipe->Wait(kBound), 1);
  EXPECT_EQ(pipe->Stderr(), Failure("agent request rejected: bounded_json_required"));
  const std::vector<json> lines = Lines(pipe->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json::parse(R"({"state":"rejected","reason":"bounded_json_required"})"));
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

TEST_F(AgentCommandsTest, AResumePipeWaitsOnItsCodeUntilANewerCodeCancelsIt) {
  auto owner = TestOwner({"--sessions", "1"});
  ASSERT_TRUE(owner);
  Ran first = RunLink({"resume-code"}, Env());
  ASSERT_EQ(first.status, 0) << first.err;
  const json issued = json::parse(first.out);
  ASSERT_EQ(issued["state"], "confirmation_available") << first.out;
  const std::string code = issued["confirmation_code"];
  auto pipe = Start(Link({"resume", "--confirmation-code", " " + code + " "}), Env());
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->WaitForStdout(
      [](const std::string& s) { return s.find("waiting_for_human") != s.npos; }, kBound));
  Ran second = RunLink({"resume-code"}, Env());
  EXPECT_NE(json::parse(second.out)["confirmation_code"], code) << second.out;
  // The owner's refusal ends the pipe without a failure of its own.
  EXPECT_EQ(pipe->Wait(kBound), 0) << pipe->Stderr();
  const std::vector<json> lines = Lines(pipe->Stdout());
  ASSERT_EQ(lines.size(), 3u) << pipe->Stdout();
  EXPECT_EQ(lines[0]["confirmation_code"], code);
  EXPECT_FALSE(lines[0].contains("continuation_token"));
  // The scripted window is visible from the start.
  EXPECT_EQ(lines[1], json::parse(R"({"state":"gui_visible"})"));
  EXPECT_EQ(lines[2], json::parse(R"({"state":"unavailable","reason":"claim_cancelled"})"));
  owner->CloseStdin();
  EXPECT_EQ(owner->Wait(kBound), 0);
}

}  // namespace
}  // namespace twlink::commandtest::agentcommands
