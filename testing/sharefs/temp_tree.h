#ifndef TESTING_SHAREFS_TEMP_TREE_H_
#define TESTING_SHAREFS_TEMP_TREE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace sharefs {

// A fresh temporary folder in which a share file-system test builds its tree; removed with
// everything below it when the test ends. Failures of the helpers are test failures. The folder
// is searchable by every user (0755) so that unprivileged children can reach it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // The absolute path of `rel` ("." or "" for the root).
  std::string Path(std::string_view rel) const;

  void Mkdir(std::string_view rel, mode_t mode = 0755) const;
  // Creates every missing directory of `rel`.
  void MkdirAll(std::string_view rel) const;
  void Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  void Symlink(std::string_view target, std::string_view rel) const;
  void Fifo(std::string_view rel) const;
  void Socket(std::string_view rel) const;
  // A character device (the null device's numbers); needs the privilege to make devices.
  bool CharDevice(std::string_view rel) const;
  void Rename(std::string_view from, std::string_view to) const;
  // Removes `rel` and everything below it, never following links.
  void RemoveAll(std::string_view rel) const;

  bool Exists(std::string_view rel) const;
  struct stat Lstat(std::string_view rel) const;
  std::string Read(std::string_view rel) const;
  // Sets the modification time without touching anything else visible.
  void Touch(std::string_view rel, time_t seconds, long nanoseconds) const;

 private:
  std::string root_;
};

// Removes a path and everything below it, never following links and never crossing into another
// mount.
void RemoveTree(const std::string& path);

}  // namespace sharefs

#endif  // TESTING_SHAREFS_TEMP_TREE_H_
