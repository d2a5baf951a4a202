#ifndef COMPANION_E2EE_CSPPOSTJOIN_PYTHON_CHECK_H_
#define COMPANION_E2EE_CSPPOSTJOIN_PYTHON_CHECK_H_

// For tests: runs a short script under Debian's /usr/bin/python3 (which has python3-cbor2 and
// python3-nacl) with the hex of some bytes as its one argument and returns what it printed, or a
// text that names the failure.

#include <cstdio>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"

namespace csppostjoin::testing {

inline std::string RunPython(const std::string& script, base::ByteSpan input) {
  const std::string command =
      "/usr/bin/python3 -c '" + script + "' " + base::HexEncode(input) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) return "python3 failed: " + out;
  return out;
}

}  // namespace csppostjoin::testing

#endif  // COMPANION_E2EE_CSPPOSTJOIN_PYTHON_CHECK_H_
