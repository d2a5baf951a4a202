#ifndef COMPANION_E2EE_CSPBULK_FILE_TRANSFER_H_
#define COMPANION_E2EE_CSPBULK_FILE_TRANSFER_H_

// Both file-side ends of a bulk transfer. A PreparedFile is a local file hashed once and held
// open, streamed as open, chunks and finish, and checked again while it streams; the ReceiveStore
// writes expected files into an owner-private directory, checks every chunk's position and the
// final digest, and publishes a verified file under a fixed name. One lock per store; every
// operation on it, the file writes, sync and rename included, runs under it, so that a record and
// what lies on disk for it change together.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/primitives/hash_behind.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/write_behind.h"
#include "companion-e2ee/cspbulk/message.h"
#include "streaming-worker/continuous/clock.h"

namespace cspbulk {

struct Manifest {
  std::string TransferID;
  cspbulk::Direction Direction = 0;
  uint64_t TotalSize = 0;
  base::Bytes SHA256;

  // Bounded by `maximum` (1 to 2^40) and valid as an open message.
  base::Status Validate(uint64_t maximum) const;
  std::string String() const;
  bool operator==(const Manifest&) const = default;
};

// ReceiveState texts.
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

struct Progress {
  std::string TransferID;
  cspbulk::Direction Direction = 0;
  std::string State;
  uint64_t Bytes = 0;
  uint64_t TotalSize = 0;
  base::Bytes SHA256;
  std::string Path;  // the published file, for a verified received file only
  std::string ErrorCode;
};

using SendFunc = std::function<base::Status(const base::Context&, const Message&)>;
using ProgressFunc = std::function<void(const Progress&)>;

// A local file with its manifest, held open; owned by its holder until Close, and closed by
// Stream whatever the outcome. One task uses it at a time.
class PreparedFile {
 public:
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  Manifest manifest() const { return manifest_; }
  // A stream that stops early tells the peer why, for at most 2 s on `clock` (null: the
  // system's continuous clock).
  base::Status Stream(const base::Context& ctx, const SendFunc& send, const ProgressFunc& progress,
                      const std::shared_ptr<continuous::Clock>& clock = continuous::SystemClock());
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<PreparedFile>> PrepareFile(std::string_view, std::string_view,
                                                                 Direction, uint64_t);
  PreparedFile(Manifest manifest, base::UniqueFd file)
      : manifest_(std::move(manifest)), file_(std::move(file)) {}

  Manifest manifest_;
  base::UniqueFd file_;
};

base::Result<std::unique_ptr<PreparedFile>> PrepareFile(std::string_view path,
                                                        std::string_view transfer_id,
                                                        Direction direction, uint64_t maximum);

class ReceiveStore {
 public:
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;
  ~ReceiveStore() { Close(); }

  base::Status Expect(const Manifest& manifest);
  // The reply to send (an ack of a verified file), if any.
  base::Result<std::optional<Message>> Receive(const base::Context& ctx, const Message& message);
  base::Result<Progress> Status(std::string_view transfer_id);
  base::Result<std::string> VerifiedPath(std::string_view transfer_id);
  base::Status Cancel(std::string_view transfer_id, std::string_view code);
  base::Status Release(std::string_view transfer_id);
  void Close();

  const std::string& root() const { return root_; }

 private:
  struct receiveTransfer {
    Manifest manifest;
    std::string state;
    uint64_t bytes = 0;
    // From the open to the end: hashed beside the writing of the file.
    std::unique_ptr<primitives::Sha256Behind> hash;
    std::string partial;
    std::string complete;
    base::UniqueFd file;
    // The sync before publishing then finds little more than the last window left to write,
    // which the disk writes in a few milliseconds, and little left to make durable.
    base::WriteBehind behind{int64_t{2} << 20};
    std::unique_ptr<base::SyncBehind> synced;
    std::string errCode;
  };

  friend base::Result<std::unique_ptr<ReceiveStore>> NewReceiveStore(std::string_view, uint64_t,
                                                                     size_t);
  ReceiveStore(std::string root, uint64_t maximum, size_t max_active)
      : root_(std::move(root)), maximum_(maximum), max_active_(max_active) {}

  void cancelLocked(receiveTransfer& transfer, std::string_view state, std::string_view code);
  base::Result<std::optional<Message>> receiveLocked(receiveTransfer& transfer,
                                                     const Message& message);
  base::Result<Progress> statusLocked(std::string_view transfer_id);

  std::mutex mu_;
  const std::string root_;
  const uint64_t maximum_;
  const size_t max_active_;
  std::map<std::string, receiveTransfer, std::less<>> transfers_;
};

base::Result<std::unique_ptr<ReceiveStore>> NewReceiveStore(std::string_view root, uint64_t maximum,
                                                            size_t max_active);

// The 64 lowercase hexadecimal digits of SHA-256 of the identifier.
std::string transferFileStem(std::string_view transfer_id);

}  // namespace cspbulk

#endif  // COMPANION_E2EE_CSPBULK_FILE_TRANSFER_H_
