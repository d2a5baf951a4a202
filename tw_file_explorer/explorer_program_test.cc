// TWFileExplorer as its starters run it: the command line, the owner pipe and the ready line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/xvfb_server.h"
#include "tw_file_explorer/scripted_api_server.h"

namespace tw_file_explorer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kBound = 60s;

// The environment without the settings the tests give themselves.
std::vector<std::string> Environment(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("TW_FILE_API_CONFIG=") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("ASAN_OPTIONS=")) {
      continue;
    }
    env.emplace_back(v);
  }
  // Among the X libraries' threads LeakSanitizer's stop-the-world is not reliable; the core is
  // leak-checked in its own tests.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

std::unique_ptr<nativestream::ChildProcess> Start(std::vector<std::string> args,
                                                  std::vector<std::string> env) {
  args.insert(args.begin(), TW_EXPLORER_BINARY);
  auto child = nativestream::ChildProcess::Start({args, Environment(std::move(env)), {}, true});
  EXPECT_TRUE(child);
  return child ? std::move(*child) : nullptr;
}

TEST(ExplorerProgramTest, AnAttachedStartWithoutAUsableConfigExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"--attached-stdio"}, {}},
      {{"--attached-stdio"}, {"TW_FILE_API_CONFIG=/some/connection.json"}},
      {{"--attached-stdio", "--config"}, {}},
      {{"--attached-stdio", "--config"}, {"TW_FILE_API_CONFIG="}},
      {{"--config", "", "--attached-stdio"}, {"TW_FILE_API_CONFIG=/some/connection.json"}},
  };
  for (auto& c : cases) {
    // No display: a start that got past the check would fail to open its window instead.
    auto child = Start(c.args, c.env);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(kBound), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(child->Stdout(), "");
  }
}

class AttachedExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = nativestream::XvfbServer::Start(1280, 800);
    ASSERT_TRUE(server) << server.error().Message();
    xvfb = std::move(*server);
    service = ScriptedApiServer::start([this](const Json& r) {
      std::lock_guard lock(mu);
      const std::string method = r.value("method", "");
      if (down) {
        if (method == "info") ++refusedInfos;
        return ScriptedApiServer::Reply{503, "{}"};
      }
      // After a refused "info" the explorer asks for events only once it has connected again.
      if (method == "events" && refusedInfos > 0) pollsAfterRefusal = true;
      if (method == "info") {
        return ScriptedApiServer::result(
            {{"os", "linux"}, {"home", "/"}, {"eventSequence", 0}, {"remoteAvailable", false}});
      }
      if (method == "list") {
        return ScriptedApiServer::result(
            {{"path", "/"}, {"parent", ""}, {"entries", Json::array()}});
      }
      if (method == "events") return ScriptedApiServer::result(Json::array());
      return ScriptedApiServer::error("unknown method");
    });
  }
  std::unique_ptr<nativestream::ChildProcess> attach() {
    return Start({"--attached-stdio", "--config", service->connectionPath()},
                 {"DISPLAY=" + xvfb->display()});
  }
  bool readyOnce(nativestream::ChildProcess& child) {
    return child.WaitForStdout([](const std::string& out) { return !out.empty(); }, kBound) &&
           child.Stdout() == "{\"type\":\"ready\"}\n";
  }

  std::unique_ptr<nativestream::XvfbServer> xvfb;
  std::mutex mu;
  bool down = false;
  int refusedInfos = 0;
  bool pollsAfterRefusal = false;
  std::unique_ptr<ScriptedApiServer> service;
};

TEST_F(AttachedExplorerTest, ReadyOnceAlsoAcrossAReconnectionAndEndOfInputExitsZero) {
  auto child = attach();
  ASSERT_TRUE(child);
  ASSERT_TRUE(readyOnce(*child)) << child->Stdout();
  // The window is up by the time the explorer is ready.
  EXPECT_TRUE(nativestream::FindWindow(xvfb->display(), "Tarnwick – Dateien").has_value());
  EXPECT_TRUE(
      child->WriteStdin(base::AsBytes(" { \"type\" : \"show\" }\r\n{\"type\":\"show\"}\n")));

  // The service goes away and comes back: the explorer reconnects, and says nothing more.
  {
    std::lock_guard lock(mu);
    down = true;
  }
  // Waits, bounded, for what the service was asked; the service is real, so is its pace. What
  // counts is judged where each request is answered, so no request is counted against the state
  // it was not answered in.
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    auto holds = [&] {
      std::lock_guard lock(mu);
      return done();
    };
    while (!holds() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return holds();
  };
  ASSERT_TRUE(waitFor([&] { return refusedInfos > 0; }));
  {
    std::lock_guard lock(mu);
    down = false;
  }
  ASSERT_TRUE(waitFor([&] { return pollsAfterRefusal; }));
  EXPECT_EQ(child->Stdout(), "{\"type\":\"ready\"}\n");

  child->CloseStdin();
  EXPECT_EQ(child->Wait(kBound), 0);
  EXPECT_EQ(child->Stdout(), "{\"type\":\"ready\"}\n");
  EXPECT_EQ(child->Stderr(), "");
}

TEST_F(AttachedExplorerTest, ABadLineOrAnOverlongOneExitsZeroWithoutAWord) {
  for (std::string bytes : {std::string("{\"type\":\"Show\"}\n"), std::string(65536, 'x')}) {
    auto child = attach();
    ASSERT_TRUE(child);
    ASSERT_TRUE(readyOnce(*child));
    EXPECT_TRUE(child->WriteStdin(base::AsBytes(bytes)));
    EXPECT_EQ(child->Wait(kBound), 0) << bytes.substr(0, 20);
    EXPECT_EQ(child->Stdout(), "{\"type\":\"ready\"}\n");
    EXPECT_EQ(child->Stderr(), "");
  }
}

TEST_F(AttachedExplorerTest, ClosingTheInputBeforeTheFirstConnectionExitsZero) {
  {
    std::lock_guard lock(mu);
    down = true;
  }
  auto child = attach();
  ASSERT_TRUE(child);
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (service->requests("info").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(service->requests("info").empty());
  child->CloseStdin();
  EXPECT_EQ(child->Wait(kBound), 0);
  EXPECT_EQ(child->Stdout(), "");
}

TEST(ExplorerProgramTest, WithoutAConnectionFileItRunsAFileServiceOfItsOwn) {
  auto server = nativestream::XvfbServer::Start(1280, 800);
  ASSERT_TRUE(server) << server.error().Message();
  std::string pattern = std::filesystem::temp_directory_path() / "tw-explorer-own-XXXXXX";
  const std::string tmp = mkdtemp(pattern.data());
  auto child = Start({}, {"DISPLAY=" + (*server)->display(), "TMPDIR=" + tmp});
  ASSERT_TRUE(child);
  // The service it started from its own folder announces itself in TMPDIR.
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp),
                         std::filesystem::directory_iterator());
  };
  auto waitFor = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return entries() > 0; }));
  EXPECT_TRUE(std::filesystem::begin(std::filesystem::directory_iterator(tmp))
                  ->path()
                  .filename()
                  .string()
                  .starts_with("tw-file-api-"));
  // The explorer goes: its service's input closes, and the service ends and cleans up.
  child->Terminate(kBound);
  EXPECT_TRUE(waitFor([&] { return entries() == 0; }));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace tw_file_explorer
