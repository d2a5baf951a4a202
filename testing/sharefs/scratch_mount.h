#ifndef TESTING_SHAREFS_SCRATCH_MOUNT_H_
#define TESTING_SHAREFS_SCRATCH_MOUNT_H_

#include <memory>
#include <string>

namespace sharefs {

// A small file system mounted for one test (tmpfs, or ext4 on a loop device) so that tests can
// cross mount points and use mount options. Unmounted when it goes away. Where the machine does
// not allow mounting, the factories return null and say why, and the test skips.
class ScratchMount {
 public:
  // A tmpfs at the existing directory `dir`, with mount options such as "noatime" (may be empty).
  static std::unique_ptr<ScratchMount> Tmpfs(const std::string& dir, const std::string& options,
                                             std::string* why_not);
  // An ext4 file system of 32 MiB in the image file `image`, loop-mounted at `dir`.
  static std::unique_ptr<ScratchMount> LoopExt4(const std::string& dir, const std::string& image,
                                                std::string* why_not);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  explicit ScratchMount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace sharefs

#endif  // TESTING_SHAREFS_SCRATCH_MOUNT_H_
