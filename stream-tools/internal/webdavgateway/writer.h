#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/writefs/conditions.h"

namespace webdavgateway {

// The identifier and share-relative folder of one collection stage.
struct CollectionStage {
  std::string id;
  std::string path;
};

// The write back end of a writable gateway. Names are share-relative ("a/b", "." only as the
// parent of a collection stage). Every change is conditioned: nothing is published unless its
// size and digest were confirmed, or its source still carries the version the gateway saw.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Abort(const base::Context& ctx, std::string_view transaction) = 0;
  virtual base::Status AbortCollectionStage(const base::Context& ctx, std::string_view stage) = 0;
  // Appends exactly at `offset`, the number of bytes appended so far; `data` is 1..32,768 bytes.
  virtual base::Status Append(const base::Context& ctx, std::string_view transaction,
                              int64_t offset, base::ByteSpan data) = 0;
  // `expected` is the size in bytes, -1 when unknown.
  virtual base::Result<std::string> Begin(const base::Context& ctx, std::string_view name,
                                          int64_t expected,
                                          const writefs::Conditions& conditions) = 0;
  // An empty hidden folder inside `parent`, visible through the share's read access.
  virtual base::Result<CollectionStage> BeginCollectionStage(const base::Context& ctx,
                                                             std::string_view parent) = 0;
  // `digest`: 64 lowercase hexadecimal digits of SHA-256 over all appended bytes.
  virtual base::Status Commit(const base::Context& ctx, std::string_view transaction,
                              std::string_view digest) = 0;
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                            std::string_view source_version,
                            const writefs::Conditions& conditions) = 0;
  virtual base::Status PublishCollectionStage(const base::Context& ctx, std::string_view stage,
                                              std::string_view destination,
                                              std::string_view version) = 0;
  virtual base::Status Remove(const base::Context& ctx, std::string_view name,
                              std::string_view version) = 0;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_WRITER_H_
