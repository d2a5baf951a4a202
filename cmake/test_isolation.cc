// Linked into every test program. CTest runs a GoogleTest suite in one process, so each test ends
// by putting back the environment, working directory and file-mode mask that the program started
// with: a test that points TMPDIR or HOME at its own temporary tree leaves no trace for the next.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

class ProcessStateRestorer : public ::testing::EmptyTestEventListener {
 public:
  ProcessStateRestorer() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      environment_.emplace_back(*entry);
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
    mask_ = umask(0);
    umask(mask_);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    clearenv();
    for (const std::string& entry : environment_) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) std::perror(cwd_.c_str());
    umask(mask_);
  }

 private:
  std::vector<std::string> environment_;
  std::string cwd_;
  mode_t mask_ = 022;
};

// Registered before main, so that it sees the program's own starting state.
struct Registration {
  Registration() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateRestorer);
  }
} registration;

}  // namespace
