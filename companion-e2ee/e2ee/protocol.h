#ifndef COMPANION_E2EE_E2EE_PROTOCOL_H_
#define COMPANION_E2EE_E2EE_PROTOCOL_H_

// The end-to-end secure channel between the link program and an endpoint, and the frames it
// seals. A frame's routing members are public, so that relays route by them; its associated data
// is the conventional JSON of those members, so none of them can be changed on the way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace e2ee {

inline constexpr std::string_view kProfile = "companion_e2ee_v1";
inline constexpr std::string_view kControllerToTarget = "controller_to_target";
inline constexpr std::string_view kTargetToController = "target_to_controller";

inline constexpr size_t kMaxPlaintext = 524288;
inline constexpr int64_t kMinCiphertextLength = 16;
inline constexpr int64_t kMaxCiphertextLength = kMaxPlaintext + 16;
inline constexpr size_t kMaxIdentifier = 128;
// The last send sequence a channel may use, and the receive sequence it can no longer take.
inline constexpr uint64_t kLastSequence = 4294967294u;
inline constexpr std::chrono::milliseconds kMaxSessionLifetime{28800000};

inline const base::Error& ErrBoundedSecret =
    base::Sentinel("bounded session secret and transcript hash required");
inline const base::Error& ErrBindingRejected = base::Sentinel("channel session binding rejected");
inline const base::Error& ErrLifetimeRejected = base::Sentinel("channel session lifetime rejected");
inline const base::Error& ErrCapabilityRejected =
    base::Sentinel("channel capability binding rejected");
inline const base::Error& ErrDuplicateCapability = base::Sentinel("duplicate channel capability");
inline const base::Error& ErrBoundChannelRequired = base::Sentinel("bound secure channel required");
inline const base::Error& ErrDeadlineCapRejected = base::Sentinel("channel deadline cap rejected");
inline const base::Error& ErrSessionExpired = base::Sentinel("secure session expired");
inline const base::Error& ErrFrameLimit = base::Sentinel("secure frame limit reached");
inline const base::Error& ErrOutboundRejected = base::Sentinel("outbound secure frame rejected");
inline const base::Error& ErrInvalidMetadata = base::Sentinel("invalid public routing metadata");
inline const base::Error& ErrChannelClosed = base::Sentinel("secure channel is closed");
inline const base::Error& ErrEndpointOrSequence =
    base::Sentinel("secure frame endpoint or sequence rejected");
inline const base::Error& ErrCiphertextRejected =
    base::Sentinel("secure frame ciphertext rejected");
inline const base::Error& ErrFrameAuthentication =
    base::Sentinel("secure frame authentication failed");
inline const base::Error& ErrBoundedJSON = base::Sentinel("bounded encrypted JSON required");
inline const base::Error& ErrEncryptedJSON = base::Sentinel("encrypted JSON rejected");
inline const base::Error& ErrMetadataMismatch =
    base::Sentinel("public and encrypted metadata mismatch");

// One message between controller and endpoint. Every member but the ciphertext is the public
// routing metadata; the associated data is that metadata alone, in this order.
struct Frame {
  int64_t Version = 0;
  std::string Profile;
  std::string SessionID;
  std::string RequestID;
  std::string Direction;
  uint64_t Sequence = 0;
  std::string Category;
  int64_t DeadlineUnixMS = 0;
  int64_t CiphertextLength = 0;
  // Unpadded base64url of ciphertext and tag. Left out while empty, which is how the associated
  // data is written from the same declaration.
  std::string Ciphertext;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Frame::Version),
      jsonrecord::Member("profile", &Frame::Profile),
      jsonrecord::Member("session_id", &Frame::SessionID),
      jsonrecord::Member("request_id", &Frame::RequestID),
      jsonrecord::Member("direction", &Frame::Direction),
      jsonrecord::Member("sequence", &Frame::Sequence),
      jsonrecord::Member("category", &Frame::Category),
      jsonrecord::Member("deadline_unix_ms", &Frame::DeadlineUnixMS),
      jsonrecord::Member("ciphertext_length", &Frame::CiphertextLength),
      jsonrecord::Member("ciphertext", &Frame::Ciphertext, jsonrecord::kOmitEmpty),
  };
};

// The associated data of `frame`: the conventional JSON of its routing metadata.
std::string AssociatedData(const Frame& frame);
// The metadata test that sealing and opening share.
bool ValidRoutingMetadata(const Frame& frame);

// The plaintext of every frame: a header that repeats the frame's public members, the message
// type and the message itself.
struct NativeInner {
  int64_t Version = 0;
  std::string Profile;
  std::string SessionID;
  std::string RequestID;
  std::string Category;
  int64_t DeadlineUnixMS = 0;
  std::string Type;
  jsonrecord::Verbatim CompanionMessage;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &NativeInner::Version),
      jsonrecord::Member("profile", &NativeInner::Profile),
      jsonrecord::Member("session_id", &NativeInner::SessionID),
      jsonrecord::Member("request_id", &NativeInner::RequestID),
      jsonrecord::Member("category", &NativeInner::Category),
      jsonrecord::Member("deadline_unix_ms", &NativeInner::DeadlineUnixMS),
      jsonrecord::Member("type", &NativeInner::Type),
      jsonrecord::Member("companion_message", &NativeInner::CompanionMessage),
  };
};

// Whether `category` is one of the capability categories a session may be bound to.
bool ValidCategory(std::string_view category);

// The inner test: `plaintext` is a NativeInner whose header carries these public values.
base::Status validateInner(base::ByteSpan plaintext, std::string_view session_id,
                           std::string_view request_id, std::string_view category,
                           int64_t deadline_unix_ms);

// The clocks a channel measures its expiry on: the continuous clock for the comparisons, the wall
// clock where an expiry is given or reported as a Unix time.
struct ChannelClocks {
  std::shared_ptr<continuous::Clock> continuous = continuous::SystemClock();
  continuous::WallClock* wall = &continuous::SystemWallClock();
};

// Two one-way AES-256-GCM keys with their nonce prefixes, bound once to a session, its
// capability categories and an expiry. Used by the controller's link session and agent endpoint,
// and by test endpoints for the target side. Every method takes the one mutex; any receiving
// failure closes the channel for good, because the peer's sequence no longer matches.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  base::Status BindSession(std::string_view session_id, const std::vector<std::string>& categories,
                           int64_t expires_at_unix_ms);
  base::Status BindSessionForDuration(std::string_view session_id,
                                      const std::vector<std::string>& categories,
                                      std::chrono::nanoseconds duration);
  // The Unix instant of the expiry of an open, bound channel; the zero time otherwise.
  continuous::WallTime ExpiresAt();
  base::Status CapDeadline(continuous::WallTime at);
  base::Result<std::string> ComparisonCode();

  base::Result<Frame> Seal(std::string_view request_id, std::string_view category,
                           int64_t deadline_unix_ms, base::ByteSpan plaintext);
  base::Result<Frame> SealJSON(std::string_view request_id, std::string_view category,
                               int64_t deadline_unix_ms, base::ByteSpan plaintext);
  base::Result<base::SecureBytes> Open(const Frame& frame);
  base::Result<base::SecureBytes> OpenJSON(const Frame& frame);

  uint64_t ExpectedReceiveSequence();
  void Close();

 private:
  struct Direction {
    base::SecretArray<32> key;
    base::SecretArray<4> nonce_prefix;
    std::string name;
    uint64_t sequence = 0;
  };

  friend base::Result<std::unique_ptr<Channel>> deriveChannel(base::ByteSpan, base::ByteSpan, bool,
                                                              ChannelClocks);
  explicit Channel(ChannelClocks clocks) : clocks_(std::move(clocks)) {}

  base::Status bind(std::string_view session_id, const std::vector<std::string>& categories,
                    int64_t expiry, int64_t expiry_unix_ms);
  // Closes an open channel whose expiry has come (an unbound one's always has); whether it did.
  bool expireLocked();
  void closeLocked();

  const ChannelClocks clocks_;
  std::mutex mu_;
  std::string session_id_;
  Direction send_;
  Direction receive_;
  base::SecretArray<32> exporter_;
  std::set<std::string, std::less<>> categories_;
  bool bound_ = false;
  // The expiry as a continuous reading and as the same instant in Unix milliseconds.
  int64_t expiry_ = 0;
  int64_t expiry_unix_ms_ = 0;
  bool closed_ = false;
};

// The channel of one side: the controller sends controller to target.
base::Result<std::unique_ptr<Channel>> deriveChannel(base::ByteSpan session_secret,
                                                     base::ByteSpan transcript_hash,
                                                     bool controller_side,
                                                     ChannelClocks clocks = {});

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_PROTOCOL_H_
