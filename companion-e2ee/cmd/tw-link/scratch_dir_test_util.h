/*
 * Gives file tests a directory made by mkdtemp under the system's temporary path, with helpers
 * that write, read and inspect files relative to it or by full path.
 */
#ifndef COMPANION_E2EE_CMD_TW_LINK_SCRATCH_DIR_TEST_UTIL_H_
#define COMPANION_E2EE_CMD_TW_LINK_SCRATCH_DIR_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace twlink {

// A fresh owner-only directory per test, removed with everything in it.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "twlinkfiles-XXXXXX").string();
    // mkdtemp replaces the six X characters inside `pattern` itself, so the name is stored only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave a directory without permissions for the owner.
    for (auto& entry : std::filesystem::recursive_directory_iterator(
             dir_, std::filesystem::directory_options::skip_permission_denied, ec)) {
      // The mode is restored before the iterator descends. Links are skipped because chmod would
      // follow them to their target.
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) ::chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& contents,
                        mode_t mode = 0600) const {
    const std::string path = Path(name);
    // The temporary stream closes at the end of this statement, so even a read-only `mode` is set
    // after the bytes are written.
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads a link's own mode, without the file type bits: 0100600 gives 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SCRATCH_DIR_TEST_UTIL_H_
