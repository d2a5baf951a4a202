#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_GRANTED_PUBLISH_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_GRANTED_PUBLISH_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/write_root.h"

// How a paste received in granted-shares mode reaches the share: from the private stage folder on
// this computer, file by file through the share's write transactions and folder by folder through
// a collection stage, so a folder shows in the share only once all of it arrived. The caller holds
// the root's `mu` shared throughout.
namespace fileservice {

base::Status publishGrantedFile(const base::Context& ctx, WriteRoot& root, const std::string& local,
                                const std::string& target);
base::Status publishGrantedDirectory(const base::Context& ctx, WriteRoot& root,
                                     const std::string& local, const std::string& target);
// Publishes every entry of `stage` (in name order) below the share folder `destination`; the
// names published, up to the first failure.
base::Status PublishGrantedStage(const base::Context& ctx, WriteRoot& root,
                                 const std::string& stage, const std::string& destination,
                                 std::vector<std::string>& published);

// The private stage folder of one granted paste in the temporary folder: registered as private
// while it exists, removed with everything in it when this ends.
class GrantedStage {
 public:
  static base::Result<std::unique_ptr<GrantedStage>> Make();
  ~GrantedStage();
  GrantedStage(const GrantedStage&) = delete;
  GrantedStage& operator=(const GrantedStage&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder now; the error of a removal that failed.
  base::Status Remove();

 private:
  GrantedStage(std::string path, std::function<void()> release)
      : path_(std::move(path)), release_(std::move(release)) {}
  std::string path_;
  std::function<void()> release_;
  bool removed_ = false;
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_GRANTED_PUBLISH_H_
