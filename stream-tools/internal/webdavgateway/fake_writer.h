/*
 * Keeps uploads and staged folders as in-memory state beside a borrowed FakeBackend, so a test can
 * inspect both the share and the writer afterwards. An upload runs from Begin, whose returned
 * string is the `transaction` that Append, Commit and Abort take. A staged folder runs from
 * BeginCollectionStage to either PublishCollectionStage or AbortCollectionStage. Mkdir, Move and
 * Remove take no such handle and name their paths directly.
 */
#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FAKE_WRITER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FAKE_WRITER_H_

// A Writer over a share held in memory, for tests of the write paths on trees a real folder
// cannot give cheaply.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "stream-tools/internal/readonlyfs/fake_backend.h"
#include "stream-tools/internal/webdavgateway/writer.h"

namespace webdavgateway {

// A Writer that writes into a FakeBackend, checking the conditions the way a writable root does.
class FakeWriter : public Writer {
 public:
  // The share is not owned: it must outlive this writer, and deleting it stays with the caller.
  explicit FakeWriter(readonlyfs::FakeBackend* share) : share_(share) {}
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

  // Not const, since `mu_` is not mutable and a const method could not lock it.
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
  readonlyfs::FakeBackend* share_;
  // Also makes the writer neither copyable nor movable, so it is passed by pointer or reference.
  std::mutex mu_;
  int next_ = 0;
  // The transparent `std::less<>` lets a `std::string_view` handle be looked up without building a
  // string first.
  std::map<std::string, Transaction, std::less<>> open_;
  std::map<std::string, std::string, std::less<>> stages_;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_FAKE_WRITER_H_
