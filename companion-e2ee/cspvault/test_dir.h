#ifndef COMPANION_E2EE_CSPVAULT_TEST_DIR_H_
#define COMPANION_E2EE_CSPVAULT_TEST_DIR_H_

#include <string>

namespace cspvault {

// A fresh owner-only directory below $TMPDIR (or /tmp), removed with everything in it when the
// value goes away. For tests.
class testDir {
 public:
  testDir();
  testDir(const testDir&) = delete;
  testDir& operator=(const testDir&) = delete;
  ~testDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies a directory tree, keeping the permission bits.
void CopyTree(const std::string& from, const std::string& to);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_TEST_DIR_H_
