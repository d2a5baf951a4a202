#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/wire_packet.h"
#include "streaming-worker/continuous/clock.h"

// One end of the file-sharing channel between two file services. Each end runs a wire of its
// own over a message transport that the embedding program supplies; the two agree on this
// sequence:
//
//  1. Each end sends "hello" when it starts and whenever sharing is switched on or off: its
//     `enabled` flag and the capabilities offerAck, binaryChunks, binaryRPCRead and requestIDs.
//  2. The offering end sends "offer" (again every 2 s while unacknowledged, when the other end
//     announced offerAck); the other end stores it as its remote offer and answers "offer-ack"
//     with the offer's ID.
//  3. The receiving end reads manifest pages through the call "manifest" (rpc / rpc-result).
//  4. The receiving end sends one "request" per item (`id` its own request ID, `offerID` the item,
//     `skipPaths` the entries left out). The offering end streams the item's tar payload as
//     "chunk" packets carrying the request's `id`, `offset` and `data` (binary chunk messages when
//     both ends announced binaryChunks), waiting while a few MiB sit in the transport, and closes
//     the stream with one "end" packet carrying `result` or `error`. A "cancel" with the
//     request's `id` stops the stream; chunks of any other `id` are dropped.
//  5. Both ends send their service events as "rpc-event" throughout, and may call each other's
//     dispatcher with "rpc" at any time.
namespace filetransfer {

inline const base::Error& ErrNilSource = base::Sentinel("nil file source");
inline const base::Error& ErrSharingDisabled =
    base::Sentinel("file sharing disabled or channel closed");
inline const base::Error& ErrStillSending = base::Sentinel("previous file is still being sent");
inline const base::Error& ErrOfferGone = base::Sentinel("file offer no longer available");
inline const base::Error& ErrBadManifestRequest = base::Sentinel("invalid manifest request");
inline const base::Error& ErrUnknownOffer = base::Sentinel("unknown or expired file offer");
inline const base::Error& ErrManifestEntryTooLarge =
    base::Sentinel("file name or metadata exceeds manifest message limit");
inline const base::Error& ErrNilOutput = base::Sentinel("nil file output");
inline const base::Error& ErrTooManySkipPaths = base::Sentinel("too many omitted file paths");
inline const base::Error& ErrBadSkipPaths =
    base::Sentinel("invalid or oversized omitted file paths");
inline const base::Error& ErrOfferStale = base::Sentinel("file offer stale or channel closed");
inline const base::Error& ErrNoFilteredFetch = base::Sentinel(
    "the remote file sender does not support omitting selected entries; update the sender before "
    "this paste");
inline const base::Error& ErrNotEnabled = base::Sentinel("file service is not enabled");
inline const base::Error& ErrNoBinaryRead = fileservice::ErrNoBinaryRead;
inline const base::Error& ErrUnexpectedBinaryReply =
    base::Sentinel("unexpected binary reply to JSON request");
inline const base::Error& ErrBadBinaryReply = base::Sentinel("invalid binary file read reply");
inline const base::Error& ErrWireClosed = base::Sentinel("file transfer channel closed");

inline constexpr size_t kManifestPageEntries = 16;
inline constexpr size_t kManifestPageBytes = 16384;
inline constexpr size_t kMaxSkipPaths = 1000;
inline constexpr size_t kMaxSkipPathBytes = 4096;
inline constexpr size_t kMaxSkipPathsBytes = 65536;
// A served stream waits while this much sits unsent in the transport.
inline constexpr uint64_t kMaxQueuedBytes = uint64_t{4} << 20;
inline constexpr size_t kChunkBytes = 256 * 1024;
// Received payload waits for the fetching task up to this much; beyond it the transport's
// reading task waits too.
inline constexpr size_t kMaxReceivedQueue = size_t{8} << 20;

// The message transport under a wire.
class WireTransport {
 public:
  virtual ~WireTransport() = default;
  virtual base::Status Send(std::string_view text) = 0;
  virtual base::Status SendBinary(base::ByteSpan message) = 0;
  // Bytes handed to Send and not yet transmitted.
  virtual uint64_t BufferedAmount() = 0;
  // Waits until at most `limit` bytes are queued or `ctx` ends.
  virtual void WaitBuffered(const base::Context& ctx, uint64_t limit) = 0;
};

// Where a served stream writes its payload; fails once the stream has been cancelled.
using PayloadSink = std::function<base::Status(base::ByteSpan)>;

// What a wire offers: the selection behind the local offer.
class OfferSource {
 public:
  virtual ~OfferSource() = default;
  virtual const ClipboardOffer& Offer() const = 0;
  virtual base::Result<ManifestPage> Manifest(const std::string& id, int64_t offset,
                                              int64_t limit) const = 0;
  // Writes the item's payload, leaving out `skip`; returns the number of entries written.
  virtual base::Result<int64_t> WritePayload(const base::Context& ctx, const std::string& id,
                                             const std::vector<std::string>& skip,
                                             const PayloadSink& sink) const = 0;
};

// A manifest page of `manifest` under the page bounds: at most 16 entries and 16,384 bytes of
// JSON, shrinking one entry at a time.
base::Result<ManifestPage> BuildManifestPage(const std::string& id,
                                             const std::vector<ManifestEntry>& manifest,
                                             int64_t offset, int64_t limit);

// The beat at which an offer the other end has not acknowledged is sent again.
inline constexpr std::chrono::seconds kOfferRetryPeriod{2};

// What an end announces of itself.
struct WireCapabilities {
  bool offer_ack = true;
  bool binary_chunks = true;
  bool binary_rpc_read = true;
  bool request_ids = true;
};

class Wire {
 public:
  using OfferHandler = std::function<void(const ClipboardOffer&)>;
  using RpcHandler = std::function<base::Result<std::string>(
      const base::Context&, const std::string& method, const std::string& args)>;
  using EventHandler = std::function<void(const std::string& event)>;
  using DisabledHandler = std::function<void()>;
  using IdSource = std::function<base::Result<std::string>()>;

  struct Options {
    WireCapabilities capabilities;
    std::shared_ptr<continuous::Clock> clock;  // the system's continuous clock when null
    IdSource new_id;                           // the service's identifiers when null
  };

  // A wire over `transport` that lives until `parent` ends or Close; sharing starts disabled.
  Wire(const base::Context& parent, std::shared_ptr<WireTransport> transport, OfferHandler on_offer,
       Options options);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Switches sharing on or off and announces it.
  void SetEnabled(bool enabled);
  bool Enabled();
  void Close();
  // The wire's lifetime.
  const base::Context& Lifetime() const { return ctx_; }
  // What the wire's waits and the bounds of calls over it are measured on.
  continuous::Clock& clock() const { return *options_.clock; }

  base::Status Offer(std::shared_ptr<const OfferSource> source);
  void RevokeLocalOffer();
  std::optional<ClipboardOffer> LocalOffer();
  // The stored remote offer when usable.
  std::optional<ClipboardOffer> RemoteOffer();
  base::Result<ManifestPage> LocalManifest(const std::string& id, int64_t offset, int64_t limit);

  using Output = std::function<base::Status(base::ByteSpan)>;
  base::Result<StreamResult> FetchFiltered(const base::Context& ctx, const std::string& id,
                                           Output output, std::vector<std::string> skip_paths);
  base::Result<StreamResult> Fetch(const base::Context& ctx, const std::string& id, Output output) {
    return FetchFiltered(ctx, id, std::move(output), {});
  }

  void SetRPCHandler(RpcHandler handler);
  void SetEventHandler(EventHandler handler);
  void SetDisabledHandler(DisabledHandler handler);
  base::Status SendEvent(const std::string& event_json);
  base::Result<std::string> Call(const base::Context& ctx, const std::string& method,
                                 const std::string& args_json);
  base::Result<base::Bytes> CallBinaryRead(const base::Context& ctx, const std::string& args_json);
  bool BinaryRPCReadSupported();

  // One message from the transport.
  void Receive(std::string_view text);
  void ReceiveBinary(base::ByteSpan message);

 private:
  struct FetchState {
    std::string id;
    Output output;
    uint64_t offset = 0;
    std::optional<base::Result<StreamResult>> done;
    // Received in order and not yet written: the fetching task writes the payload, so that the
    // transport's reading task only hands it over and goes on reading.
    std::deque<base::Bytes> chunks;
    size_t queued = 0;
  };
  struct Answer {
    std::optional<WirePacket> packet;
  };

  base::Status Send(const WirePacket& packet);
  // Sends the call `method` and waits for its reply until `ctx` or the wire ends; a binary read
  // also needs a peer that announced binaryRPCRead.
  base::Result<WirePacket> Exchange(const base::Context& ctx, const std::string& method,
                                    const std::string& args_json, bool binary_read);
  base::Status SendHello();
  void RetryOffer(std::shared_ptr<const OfferSource> source, WirePacket packet);
  void FinishLocked(base::Result<StreamResult> result);
  void OnChunk(const std::string& id, uint64_t offset, base::ByteSpan data);
  void Serve(WirePacket request);
  void ServeRPC(WirePacket call);
  void Spawn(std::function<void()> task);
  base::Result<std::string> NewId();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<WireTransport> transport_;
  OfferHandler on_offer_;
  Options options_;
  std::mutex send_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const OfferSource> local_;
  std::string offer_acked_id_;
  bool peer_enabled_ = false;
  bool peer_offer_acks_ = false;
  bool peer_binary_chunks_ = false;
  bool peer_binary_rpc_read_ = false;
  bool peer_request_ids_ = false;
  std::optional<ClipboardOffer> remote_;
  std::shared_ptr<FetchState> fetching_;
  bool fetch_busy_ = false;  // the fetch gate's token is out
  bool sending_ = false;
  std::string sending_id_;
  base::CancelFunc send_cancel_;
  bool enabled_ = false;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Answer>> rpc_pending_;
  RpcHandler rpc_handler_;
  EventHandler event_handler_;
  DisabledHandler disabled_handler_;
  // Last, so that its going joins the tasks while what they use is still there.
  base::JobRunner tasks_{base::Context::Background()};
};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_H_
