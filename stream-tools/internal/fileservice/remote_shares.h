#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_REMOTE_SHARES_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_REMOTE_SHARES_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/writer.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {

inline constexpr std::string_view kRemotePrefix = "remote file service: ";

// The peer's failure turned back into the local read failure of the same text, so that callers
// tell them apart by identity; a passed deadline is the time-out failure. Anything else is
// returned unchanged.
base::Error remoteReadOnlyError(const base::Error& err);
// The same for write failures; a partial removal comes back with its count and path.
base::Error remoteWritableError(const base::Error& err);

// A share of the peer, read through the read-only calls over the wire, so that a WebDAV gateway
// serves it as it would a local root. Holds no state of its own and may be copied freely.
class RemoteReadOnly final : public readonlyfs::Backend {
 public:
  // A null `clock` measures the calls' limit on the system's continuous clock.
  RemoteReadOnly(std::shared_ptr<RemoteEndpoint> wire, std::string share,
                 std::shared_ptr<continuous::Clock> clock = nullptr)
      : Wire(std::move(wire)),
        Share(std::move(share)),
        Continuous(clock ? std::move(clock) : continuous::SystemClock()) {}

  base::Status Check(const base::Context& ctx, std::string_view path) override;
  base::Result<readonlyfs::Page> List(const base::Context& ctx, std::string_view path,
                                      std::string_view version, int64_t offset,
                                      int64_t limit) override;
  base::Result<base::Bytes> Read(const base::Context& ctx, std::string_view path,
                                 std::string_view version, int64_t offset, int64_t length) override;
  base::Result<readonlyfs::Entry> Stat(const base::Context& ctx, std::string_view path) override;

  std::shared_ptr<RemoteEndpoint> Wire;
  std::string Share;
  // What each call's limit is measured on.
  std::shared_ptr<continuous::Clock> Continuous;

 private:
  base::Result<Json> Invoke(const base::Context& ctx, const char* method, std::string_view path,
                            std::string_view version, int64_t offset, int64_t limit);
};

// A writable share of the peer, changed through the write calls over the wire; the writer of a
// gateway that serves the peer's share read-write.
class RemoteWritable final : public webdavgateway::Writer {
 public:
  // A null `clock` measures the calls' limit on the system's continuous clock.
  RemoteWritable(std::shared_ptr<RemoteEndpoint> wire, std::string share,
                 std::shared_ptr<continuous::Clock> clock = nullptr)
      : Wire(std::move(wire)),
        Share(std::move(share)),
        Continuous(clock ? std::move(clock) : continuous::SystemClock()) {}

  base::Status Abort(const base::Context& ctx, std::string_view transaction) override;
  base::Status AbortCollectionStage(const base::Context& ctx, std::string_view stage) override;
  base::Status Append(const base::Context& ctx, std::string_view transaction, int64_t offset,
                      base::ByteSpan data) override;
  base::Result<std::string> Begin(const base::Context& ctx, std::string_view name, int64_t expected,
                                  const writefs::Conditions& conditions) override;
  base::Result<webdavgateway::CollectionStage> BeginCollectionStage(
      const base::Context& ctx, std::string_view parent) override;
  base::Status Commit(const base::Context& ctx, std::string_view transaction,
                      std::string_view digest) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view name) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to,
                    std::string_view source_version,
                    const writefs::Conditions& conditions) override;
  base::Status PublishCollectionStage(const base::Context& ctx, std::string_view stage,
                                      std::string_view destination,
                                      std::string_view version) override;
  base::Status Remove(const base::Context& ctx, std::string_view name,
                      std::string_view version) override;

  std::shared_ptr<RemoteEndpoint> Wire;
  std::string Share;
  // What each call's limit is measured on.
  std::shared_ptr<continuous::Clock> Continuous;

 private:
  // Sends one write call of this share: `args` with the share filled in.
  template <jsonrecord::Record Args>
  base::Result<Json> Invoke(const base::Context& ctx, const char* method, Args args);
  template <jsonrecord::Record Args>
  base::Status InvokeOk(const base::Context& ctx, const char* method, Args args);
};

// An entry and a page as the read-only calls answer them.
base::Result<readonlyfs::Entry> EntryFromJson(const Json& tree);
base::Result<readonlyfs::Page> PageFromJson(const Json& tree);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_REMOTE_SHARES_H_
