/*
 * Runs a wormhole mailbox server, a transit relay and the standard client as child processes and
 * reads what they print. Servers::Start launches both servers and learns their ports; StartClient
 * puts the resulting addresses on the client's command line, and WaitForCode picks the code out of
 * a sender's output. A Servers object must outlive the clients that use it, because its destructor
 * terminates both servers.
 */
#include "testing/wormhole/peers.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

extern char** environ;

namespace wormholepeers {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kClient = "/usr/bin/wormhole";

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // LC_ variables take precedence over LANG, so setting LANG below would not be enough while
    // they remained.
    std::string entry = *e;
    // The client's progress bars and colours stay off; its texts stay English.
    if (entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("LANG=C.UTF-8");
  env.push_back("PYTHONIOENCODING=utf-8");
  return env;
}

// Starts a twisted plugin on a port the system picks and reads the port from its log.
base::Result<std::pair<std::unique_ptr<nativestream::ChildProcess>, int>> StartPlugin(
    const std::vector<std::string>& plugin_args) {
  nativestream::ChildOptions options;
  options.argv = {kPython, "-m", "twisted"};
  options.argv.insert(options.argv.end(), plugin_args.begin(), plugin_args.end());
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the number is
  // known only from the log.
  options.argv.push_back("--port=tcp:0:interface=127.0.0.1");
  options.env = Environment();
  TW_ASSIGN_OR_RETURN(auto child, nativestream::ChildProcess::Start(options));
  static const std::regex kStarting("starting on ([0-9]+)");
  int port = 0;
  // The predicate stores the port as it matches: "starting on 40123" gives 40123. It is read only
  // when the wait succeeded.
  bool started = child->WaitForStdout(
      [&](const std::string& text) {
        std::smatch m;
        if (!std::regex_search(text, m, kStarting)) return false;
        port = std::stoi(m[1]);
        return true;
      },
      std::chrono::seconds(60));
  if (!started) return base::Fail("wormhole test server did not start: " + child->Stderr());
  return std::make_pair(std::move(child), port);
}

}  // namespace

bool Available() {
  return access(kClient, X_OK) == 0 &&
         access("/usr/lib/python3/dist-packages/twisted/plugins/magic_wormhole_mailbox.py", R_OK) ==
             0 &&
         access("/usr/lib/python3/dist-packages/twisted/plugins/magic_wormhole_transit_relay.py",
                R_OK) == 0;
}

base::Result<std::unique_ptr<Servers>> Servers::Start(const std::string& scratch_dir) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Servers> s(new Servers());
  s->usage_db_ = scratch_dir + "/usage.sqlite";
  TW_ASSIGN_OR_RETURN(auto mailbox, StartPlugin({"wormhole-mailbox",
                                                 "--channel-db=" + scratch_dir + "/channel.sqlite",
                                                 "--usage-db=" + s->usage_db_}));
  // The mailbox is handed to s before the relay is started. If the relay then fails, the early
  // return destroys s, whose destructor stops the mailbox.
  s->mailbox_ = std::move(mailbox.first);
  s->mailbox_url_ = "ws://127.0.0.1:" + std::to_string(mailbox.second) + "/v1";
  TW_ASSIGN_OR_RETURN(auto relay, StartPlugin({"transitrelay"}));
  s->relay_ = std::move(relay.first);
  s->relay_address_ = "127.0.0.1:" + std::to_string(relay.second);
  return s;
}

Servers::~Servers() {
  // A pointer is null when Start returned before that server was running.
  if (mailbox_) mailbox_->Terminate(std::chrono::seconds(5));
  if (relay_) relay_->Terminate(std::chrono::seconds(5));
}

base::Result<std::unique_ptr<nativestream::ChildProcess>> StartClient(
    const Servers& servers, const std::string& cwd, const std::vector<std::string>& args) {
  nativestream::ChildOptions options;
  // The shell takes cwd as $0 and the client with its arguments as "$@", so spaces and quotes in
  // them need no escaping. If cd fails the client does not run, and exec replaces the shell, so
  // the child is the client itself.
  options.argv = {"/bin/sh",
                  "-c",
                  "cd \"$0\" && exec \"$@\"",
                  cwd,
                  kClient,
                  "--relay-url",
                  servers.MailboxURL(),
                  "--transit-helper",
                  "tcp:" + servers.RelayAddress()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = Environment();
  return nativestream::ChildProcess::Start(options);
}

std::string WaitForCode(nativestream::ChildProcess& sender) {
  // Matches a number and lower-case words joined by hyphens, such as "7-guitar-revenge".
  static const std::regex kCode("Wormhole code is: ([0-9]+-[a-z-]+)");
  std::string code;
  auto found = [&](const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, kCode)) return false;
    code = m[1];
    return true;
  };
  // Standard error gets the long wait; standard output is then tried for one second more. If
  // neither shows a code, the result is empty, which callers must check.
  if (!sender.WaitForStderr(found, std::chrono::seconds(60))) {
    sender.WaitForStdout(found, std::chrono::seconds(1));
  }
  return code;
}

}  // namespace wormholepeers
