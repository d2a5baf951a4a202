#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MEMORY_SHARE_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MEMORY_SHARE_H_

// An in-memory share and a Writer over it, for tests that need trees a real folder cannot give
// cheaply (10,000 entries, folders that change between pages, colliding names) and counts of the
// calls a layer makes.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/writer.h"

namespace webdavgateway {

class MemoryShare : public readonlyfs::Backend {
 public:
  MemoryShare();
  void AddDir(const std::string& path);
  void AddFile(const std::string& path, std::string content);
  void AddLink(const std::string& path);
  // Gives the entry a new version token, as a change on disk would.
  void Touch(const std::string& path);
  bool Exists(const std::string& path);
  std::string Content(const std::string& path);
  // Every path at or below `root`.
  std::vector<std::string> Paths();

  // Called at the start of every Stat and List with the path (and its offset for List).
  std::function<void(const std::string& op, const std::string& path, int64_t offset)> hook;
  int lists();

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  base::Result<readonlyfs::Page> List(const base::Context& ctx, std::string_view path,
                                      std::string_view version, int64_t offset,
                                      int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<readonlyfs::Entry> Stat(const base::Context& ctx, std::string_view path) override;

  // Used by MemoryWriter, under the share's lock.
  struct Node {
    bool dir = false;
    bool link = false;
    std::string content;
    std::string version;
  };
  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::string NextVersion();

 private:
  int lists_ = 0;
  int counter_ = 0;
};

// A Writer that writes into a MemoryShare, checking the conditions the way a writable root does.
class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(MemoryShare* share) : share_(share) {}
  base::Status Abort(const base::Context&, std::string_view transaction) override;
  base::Status AbortCollectionStage(const base::Context&, std::string_view stage) override;
  base::Status Append(const base::Context&, std::string_view transaction, int64_t offset,
                      base::ByteSpan data) override;
  base::Result<std::string> Begin(const base::Context&, std::string_view name, int64_t expected,
                                  const writefs::Conditions& conditions) override;
  base::Result<CollectionStage> BeginCollectionStage(const base::Context&,
                                                     std::string_view parent) override;
  base::Status Commit(const base::Context&, std::string_view transaction,
                      std::string_view digest) override;
  base::Status Mkdir(const base::Context&, std::string_view name) override;
  base::Status Move(const base::Context&, std::string_view from, std::string_view to,
                    std::string_view source_version,
                    const writefs::Conditions& conditions) override;
  base::Status PublishCollectionStage(const base::Context&, std::string_view stage,
                                      std::string_view destination,
                                      std::string_view version) override;
  base::Status Remove(const base::Context&, std::string_view name,
                      std::string_view version) override;

  int open_transactions();
  int aborted_stages = 0;
  int published_stages = 0;

 private:
  struct Transaction {
    std::string name;
    int64_t expected;
    writefs::Conditions conditions;
    std::string data;
  };
  MemoryShare* share_;
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, Transaction, std::less<>> open_;
  std::map<std::string, std::string, std::less<>> stages_;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_MEMORY_SHARE_H_
