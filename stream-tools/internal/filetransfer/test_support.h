#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_TEST_SUPPORT_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_TEST_SUPPORT_H_

// What the transfer tests share.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace filetransfer {

// 2024-03-01T10:00:00Z, the instant the tests' file times are made of.
inline constexpr int64_t kMarch = 1709287200;

// The content of the file at `path`; empty when there is none.
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_TEST_SUPPORT_H_
