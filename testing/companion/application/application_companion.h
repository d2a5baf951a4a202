#ifndef TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_
#define TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_

// The Companion's side of the Link application protocol for the link program's tests, on the
// secure channel a login left: discovery, catalog and call answers valid under the agent API
// contract, media permit and signal answers, and bulk transfers in both directions. It answers as
// a Companion would, and each rule a real one keeps can be broken by an option.
//
//   companionapp::ApplicationCompanion companion(*login->Channel(), fd, {});
//   std::thread serve([&] { status = companion.Serve(); });
//
// Serve runs on one thread; the test thread may answer held requests and send bulk messages
// meanwhile, the writes kept in sequence order under one lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspbulk/message.h"
#include "companion-e2ee/cspendpointcatalog/test_catalog.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/login/companion_channel.h"
#include "testing/companion/login/companion_login.h"

namespace companionapp {

// What the Companion's discovery document says of its endpoint and session.
struct DiscoveryOptions {
  std::string endpoint_type = "companion";
  std::string endpoint_id = "companion-1";
  std::string session_id = "session-1";
  std::string expires_at = "2026-12-16T21:00:00Z";
  int64_t grant_version = 1;
};

// The manifest a completed "companion_transfer_download" names in its result.
struct DownloadManifest {
  std::string transfer_ref;
  std::string direction = "download";
  uint64_t size = 0;
  std::string sha256;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_ref", &DownloadManifest::transfer_ref),
      jsonrecord::Member("direction", &DownloadManifest::direction),
      jsonrecord::Member("size", &DownloadManifest::size),
      jsonrecord::Member("sha256", &DownloadManifest::sha256),
  };
};

// A Companion's signer of media permits: the permit names this target and controller with these
// releases, signed with the target's key, as a real Companion signs it for its connection.
struct PermitSigner {
  base::Bytes target_seed;  // 32 bytes
  cspidentity::Binding target;
  cspidentity::Binding controller;
  std::string target_product = "tw-companion";
  base::Bytes target_release;
  std::string controller_product = "tw-link";
  base::Bytes controller_release;
};

// Permits that break one rule a real Companion keeps.
enum class PermitFault {
  kNone,
  // Names a controller product other than the link program's.
  kOtherControllerProduct,
  // Carries a release other than the Companion's own as the target's: the controller's, signed
  // and whole, but of another product.
  kOtherTargetRelease,
  // Grants the media to a participant key of neither side.
  kForeignParticipant,
  // Lives past the grant it carries.
  kExpiryPastGrant,
};

// Media signal answers that break one rule a real Companion keeps.
enum class SignalFault {
  kNone,
  // An offer ("start") is answered "connected", without an answer.
  kOfferNotAnswered,
  // A "start" is answered with another codec than the offer asked for.
  kAnswerOtherCodec,
  // A "stop" is answered "connected".
  kStopAnswersConnected,
  // A "status" is answered "answer", with an SDP.
  kStatusAnswersAnswer,
  // Any signal is answered for another stream than the one it names.
  kOtherStream,
};

// Whose endpoint catalog the Companion publishes: its attachment and boot, and the channel
// generation its confirmations bind. A Companion of its own by default; CatalogOf gives the one
// of the channel a Login fixed, which a handover monitor over that channel expects.
inline constexpr uint64_t kOwnChannelGeneration = 7;
struct CatalogOrigin {
  cspendpointcatalog::AttachmentID attachment = cspendpointcatalog::testing::TestAttachment();
  cspendpointcatalog::BootGeneration boot = cspendpointcatalog::testing::TestBoot();
  uint64_t channel_generation = kOwnChannelGeneration;
  // The catalog starts with the Companion's own endpoint available, as a handover needs it.
  bool companion_available = false;
};
CatalogOrigin CatalogOf(const companionlogin::CommittedLogin& login,
                        const cspendpointcatalog::BootGeneration& boot);

struct ApplicationOptions {
  DiscoveryOptions discovery;
  CatalogOrigin catalog;
  // Requests wait unanswered until the test calls AnswerHeld.
  bool hold = false;
  // Every answer is an error response with this code of the error table.
  std::string error_code;
  // Answers carry an identifier nobody asked for, or another method than the request's.
  bool unknown_correlation = false;
  bool other_method = false;
  // A permit answer of exactly this many bytes in place of the signed permit.
  size_t permit_response_bytes = 0;
  // Signs permits as this Companion (as the fixed test parties of turnaccess when unset).
  std::optional<PermitSigner> permit_signer;
  PermitFault permit_fault = PermitFault::kNone;
  SignalFault signal_fault = SignalFault::kNone;
  // A bulk message for a transfer nobody started, sent as soon as the first request arrives.
  bool unsolicited_bulk = false;
  // A download's bytes change after its manifest was given (the finish keeps the old digest).
  bool corrupt_download = false;

  // Answers to calls other than the endpoint catalog's. A result that names this request
  // identifier in place of the call's own.
  std::string call_result_request_id;
  // A completed result that meets the protocol's checks but is no canonical result (its
  // evidence source is a number).
  bool call_result_not_a_result = false;
  // "companion_system_info" is answered as a Companion answers it, with the facts of this
  // machine (SystemInfo), instead of the one completed answer.
  bool answer_system_info = false;
  // "failed" or "accepted": every such call is answered in that state.
  std::string call_state;
  // Changes the manifest of a download before it is answered (the offered bytes stay).
  std::function<void(DownloadManifest&)> download_manifest_edit;
  // The link program's ready for a download is recorded, and the bytes are never sent.
  bool download_never_sent = false;

  // The endpoint catalog operations. A page holds at most this many events (0: the caller's
  // limit alone).
  size_t catalog_page_events = 0;
  // Every poll answers that a snapshot is required.
  bool catalog_snapshot_required = false;
  // A page leaves out the first event it should hold.
  bool catalog_gap = false;
  // The third event of a page belongs to another boot of the Companion.
  bool catalog_foreign_third = false;
  // A confirmation is answered with the Mobile not ready to detach.
  bool catalog_mobile_not_ready = false;
  // The first acknowledgement is answered with an error, as if its answer were lost.
  bool catalog_lose_first_ack = false;
  // Polls are never answered (every other request is).
  bool catalog_polls_unanswered = false;
};

// The facts a Companion's "companion_system_info" result gives of the machine it runs on.
struct SystemInfo {
  std::string hostname;
  std::string os;          // the kernel's name, "Linux"
  std::string os_release;  // the kernel's release
  std::string architecture;
  uint64_t processors = 0;  // online
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("hostname", &SystemInfo::hostname),
      jsonrecord::Member("os", &SystemInfo::os),
      jsonrecord::Member("os_release", &SystemInfo::os_release),
      jsonrecord::Member("architecture", &SystemInfo::architecture),
      jsonrecord::Member("processors", &SystemInfo::processors),
  };
};

// This machine's facts, as uname(2) and the online processor count give them.
base::Result<SystemInfo> ThisMachine();

// RFC 3339 in UTC of Unix milliseconds, whole seconds.
std::string Rfc3339(uint64_t unix_ms);

// One transfer as the Companion saw it.
struct BulkRecord {
  uint64_t total = 0;
  base::Bytes digest;
  base::Bytes data;
  bool verified = false;
  bool acknowledged = false;
  std::string cancel_code;
};

class ApplicationCompanion {
 public:
  // Neither owns nor closes `fd`; `wall` dates permits (the system's wall clock when null).
  ApplicationCompanion(companionlogin::CompanionChannel& channel, int fd,
                       ApplicationOptions options = {}, continuous::WallClock* wall = nullptr);
  ApplicationCompanion(const ApplicationCompanion&) = delete;
  ApplicationCompanion& operator=(const ApplicationCompanion&) = delete;

  // Reads and answers until the link program's end goes away or breaks a rule; the end of the
  // stream is no error.
  base::Status Serve();

  // From now on requests wait unanswered, as with `hold`.
  void HoldFromNow();
  // From now on confirmations say whether the Mobile may detach as `ready` says.
  void SetMobileDetachReady(bool ready);
  // Blocks until the link program said it is ready for a download; then its transfer.
  std::string WaitForReady();
  // Every transfer the link program opened, readied or cancelled.
  std::vector<std::string> TransferIDs() const;
  // Blocks until `count` requests have arrived in all, answered or not.
  void WaitForRequests(size_t count);
  // Blocks until `count` requests are held; then answers them in arrival order.
  void WaitForHeld(size_t count);
  base::Status AnswerHeld();

  // A file this Companion sends when the link program's ready for it arrives.
  void Offer(const std::string& transfer_id, base::Bytes content);
  // A file at `path` that a "companion_transfer_download" call may ask for: its answer names
  // the call's transfer_ref, and the bytes are offered under it.
  void PublishFile(const std::string& path, base::Bytes content);
  // Asks the link program for a queued upload.
  base::Status SendReady(const std::string& transfer_id, uint64_t total, base::ByteSpan digest);
  base::Status SendBulk(const cspbulk::Message& message);
  base::Status SendPlaintext(base::ByteSpan plaintext);

  // Blocks until the transfer is verified, acknowledged or cancelled; then its record.
  BulkRecord WaitForTransfer(const std::string& transfer_id);
  std::vector<cspapplication::Message> requests() const;
  // The payloads of every answer sent, in order.
  std::vector<std::string> answers() const;

  // The endpoint catalog this Companion publishes (by default attachment 0x01…, boot 0x02…) and
  // the channel generation its confirmations bind by default.
  static constexpr uint64_t kChannelGeneration = kOwnChannelGeneration;
  void PublishEndpoint(const std::string& endpoint, const std::string& state,
                       const std::string& reason);
  const cspendpointcatalog::AttachmentID& catalog_attachment() const;
  const cspendpointcatalog::BootGeneration& catalog_boot() const;

 private:
  base::Status Handle(base::SecureBytes plaintext);
  base::Status HandleRequest(const cspapplication::Message& request);
  base::Status HandleBulk(const cspbulk::Message& message);
  base::Status Answer(const cspapplication::Message& request);
  base::Status StreamDownload(const std::string& transfer_id);
  base::Result<base::Bytes> AnswerPayload(const cspapplication::Message& request);
  base::Result<base::Bytes> PermitAnswer(base::ByteSpan payload);
  // The answer to a call that is not one of the endpoint catalog's.
  base::Result<base::Bytes> CallAnswerFor(const std::string& request_id,
                                          const std::string& operation,
                                          const std::string& arguments);
  // An answer to one of the four catalog operations, or nothing for any other operation.
  base::Result<std::optional<std::string>> EndpointCatalogAnswer(const std::string& request_id,
                                                                 const std::string& operation,
                                                                 const std::string& arguments);

  companionlogin::CompanionChannel& channel_;
  int fd_;
  ApplicationOptions options_;
  continuous::WallClock& wall_;
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cspapplication::Message> requests_;
  std::vector<cspapplication::Message> held_;
  std::map<std::string, base::Bytes> offers_;
  std::map<std::string, base::Bytes> files_;
  std::map<std::string, BulkRecord> transfers_;
  std::vector<std::string> answers_;
  cspendpointcatalog::testing::Publisher catalog_{options_.catalog.attachment,
                                                  options_.catalog.boot};
  std::vector<cspendpointcatalog::Event> events_;
  bool ack_lost_ = false;
  bool hold_ = false;
  bool mobile_not_ready_ = false;
  std::vector<std::string> readies_;
};

}  // namespace companionapp

#endif  // TESTING_COMPANION_APPLICATION_APPLICATION_COMPANION_H_
