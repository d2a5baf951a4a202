#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_FAKE_BACKEND_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_FAKE_BACKEND_H_

// A share held in memory, for tests and benchmarks that need trees a real folder cannot give
// cheaply (ten thousand entries, folders that change between pages, links, colliding names),
// counts of the calls a layer makes, or calls held at a gate while a request is in flight.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stream-tools/internal/readonlyfs/backend.h"

namespace readonlyfs {

class FakeBackend : public Backend {
 public:
  struct Node {
    bool dir = false;
    bool link = false;
    std::string content;
    std::string version;
  };
  // One call as it reaches the share: "stat", "list" or "read".
  struct Call {
    const base::Context& ctx;
    std::string_view op;
    std::string_view path;
    std::string_view version;
    int64_t offset = 0;
    int64_t length = 0;
  };

  FakeBackend();

  // An empty `version` gives the entry a fresh one.
  void AddDir(const std::string& path, std::string version = "");
  void AddFile(const std::string& path, std::string content, std::string version = "");
  void AddLink(const std::string& path);
  // Gives the entry a new version, as a change on disk would.
  void Touch(const std::string& path);
  bool Exists(const std::string& path);
  std::string Content(const std::string& path);
  std::vector<std::string> Paths();
  int lists();

  // Runs at the start of every Stat, List and Read, outside the share's lock, so that it may wait
  // or change the tree; a failure it returns is the call's answer.
  std::function<base::Status(const Call&)> hook;

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  base::Result<Page> List(const base::Context& ctx, std::string_view path, std::string_view version,
                          int64_t offset, int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;

  // For writers over the same tree (the gateway's memory writer), under `mu`.
  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::string NextVersion();

 private:
  base::Result<Entry> statLocked(const std::string& path);

  int lists_ = 0;
  int counter_ = 0;
};

// The folder that holds `path`, "." for an entry of the share's own folder.
std::string ParentOf(const std::string& path);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_FAKE_BACKEND_H_
