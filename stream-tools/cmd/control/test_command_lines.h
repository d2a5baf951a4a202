#ifndef STREAM_TOOLS_CMD_CONTROL_TEST_COMMAND_LINES_H_
#define STREAM_TOOLS_CMD_CONTROL_TEST_COMMAND_LINES_H_

// Test support: a valid command line of each mode, for the tests to start from and add to.
#include <string>
#include <vector>

namespace control {

inline const std::vector<std::string> kLab = {"-receiver", "/opt/rx", "-native-view",
                                              "/opt/view", "-token",  "0123456789abcdef"};
inline const std::vector<std::string> kAttached = {"-attached-stdio", "-initial-codec", "vp9",
                                                   "-initial-capture", "native-dxgi"};

inline std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_TEST_COMMAND_LINES_H_
