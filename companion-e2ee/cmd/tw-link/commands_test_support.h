#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_TEST_SUPPORT_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testing/nativestream/child_process.h"

// The program run from outside, as a user or an agent's host runs it.
namespace twlink::commandtest {

inline constexpr std::chrono::seconds kBound{120};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::unique_ptr<nativestream::ChildProcess> Start(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env = {}) {
  auto child =
      nativestream::ChildProcess::Start({.argv = argv, .env = nativestream::EnvironmentWith(env)});
  EXPECT_TRUE(child) << child.error().Message();
  return child ? std::move(*child) : nullptr;
}

inline std::vector<std::string> Link(std::vector<std::string> args) {
  args.insert(args.begin(), TW_LINK_EXECUTABLE);
  return args;
}

// Runs TarnwickLink with `args`, `input` on its standard input, until it ends.
inline Ran RunLink(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::string& input = "") {
  auto child = Start(Link(args), env);
  if (!child) return {};
  if (!input.empty()) child->WriteStdin(base::AsBytes(input));
  child->CloseStdin();
  Ran ran;
  ran.status = child->Wait(kBound);
  ran.out = child->Stdout();
  ran.err = child->Stderr();
  return ran;
}

// Waits until the child has printed a whole first line and returns it without its line feed.
inline std::string FirstLine(nativestream::ChildProcess& child) {
  EXPECT_TRUE(
      child.WaitForStdout([](const std::string& s) { return s.find('\n') != s.npos; }, kBound))
      << child.Stderr();
  const std::string out = child.Stdout();
  return out.substr(0, out.find('\n'));
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string Failure(std::string_view message) {
  return "tw-link: " + std::string(message) + "\n";
}

}  // namespace twlink::commandtest

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_TEST_SUPPORT_H_
