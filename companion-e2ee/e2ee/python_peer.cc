#include "companion-e2ee/e2ee/python_peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace e2ee {

base::Result<jsonrecord::Tree> RunPythonPeer(const jsonrecord::Tree& request) {
  const char* source = std::getenv("TW_SOURCE_DIR");
  if (source == nullptr) return base::Fail("TW_SOURCE_DIR unset");
  std::string directory = (std::filesystem::temp_directory_path() / "tw-e2ee-peer-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) return base::Fail("peer directory unavailable");
  const std::string input = directory + "/request.json";
  {
    std::ofstream out(input);
    out << jsonrecord::Encode(request);
  }
  // Debian's interpreter, which has python3-cryptography.
  const std::string command = std::string("/usr/bin/python3 ") + source +
                              "/companion-e2ee/e2ee/testdata/e2ee_peer.py < " + input + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::filesystem::remove_all(directory);
  if (status != 0) return base::Fail("python peer failed: " + output);
  return jsonrecord::ParseStrictTree(output);
}

}  // namespace e2ee
