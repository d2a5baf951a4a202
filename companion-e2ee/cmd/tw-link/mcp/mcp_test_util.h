#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TEST_UTIL_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TEST_UTIL_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/primitives/hash.h"

namespace twlink {

// Runs `python3 -c script` with each argument given as hexadecimal (so any byte passes the
// shell), and returns its standard output without the final line feed.
inline std::string RunPython(std::string_view script, const std::vector<std::string>& args) {
  std::string command = "python3 -c '" + std::string(script) + "'";
  for (const std::string& arg : args) command += " " + base::HexEncode(base::AsBytes(arg));
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// What Python's urllib.parse.quote makes of each path with the file URI's safe characters, in
// one run of the interpreter.
inline std::vector<std::string> PythonQuote(const std::vector<std::string>& paths) {
  const std::string out = RunPython(
      "import sys, urllib.parse\n"
      "for a in sys.argv[1:]: print(urllib.parse.quote(bytes.fromhex(a), safe=\"-_.~$&+,/:;=@\"))",
      paths);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::string Sha256Hex(std::string_view data) {
  return base::HexEncode(primitives::Sha256(base::AsBytes(data)));
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TEST_UTIL_H_
