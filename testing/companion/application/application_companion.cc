/*
 * Plays the companion's end of an encrypted link over a socket: it opens each incoming frame,
 * answers the request or bulk message inside, and records what it saw so that other threads can
 * wait for it and read it. Serve is the reading loop; it passes plaintext to Handle, which splits
 * it between HandleRequest and HandleBulk, and replies leave through SendPlaintext. The options
 * bend chosen answers, so that a peer can be shown refusals, mismatches and altered data. Records,
 * files, offers and catalog events are shared under mu_, while write_mu_ orders sealing and
 * writing. An error from a handler ends Serve.
 */
#include "testing/companion/application/application_companion.h"

#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/encoding.h"
#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "companion-e2ee/cspendpointclient/answers.h"
#include "companion-e2ee/cspendpointclient/wire.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"
#include "companion-e2ee/internal/turnaccess/test_permits.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace companionapp {
namespace {

using cspapplication::Message;

// Writes to a link program that went away fail instead of raising SIGPIPE.
class SocketWriter : public base::Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  // The count that send took is passed on as it is, so it may be smaller than data.size(); there
  // is no loop here.
  base::IoResult Write(base::ByteSpan data) override {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return {0, base::Error("test companion: write failed")};
    return {n, std::nullopt};
  }

 private:
  int fd_;
};

// The one frame kind that Serve accepts and SendPlaintext writes; the two directions must agree on
// it.
constexpr cspwire::Kind kSecureFrame = 0x36;
// A fixed time keeps the answers the same from run to run. The system information answer is the
// exception and takes its time from wall_.
constexpr std::string_view kObservedAt = "2026-12-16T20:00:00Z";

base::Bytes Text(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// The registry's document gets its context delta replaced by hand-written JSON at revision 0,
// while call answers carry revision 1, so a call appears as a later state than discovery.
base::Result<base::Bytes> DiscoveryAnswer(const DiscoveryOptions& o) {
  TW_ASSIGN_OR_RETURN(agentapi::Registry registry, agentapi::Load());
  TW_ASSIGN_OR_RETURN(agentapi::Discovery discovery,
                      registry.DiscoveryFor(o.endpoint_type, o.endpoint_id, o.session_id,
                                            o.expires_at, o.grant_version, std::nullopt));
  discovery.context_delta.text =
      R"({"state_revision":0,"observed_at":")" + std::string(kObservedAt) + R"("})";
  return Text(jsonrecord::WriteConventional(discovery));
}

// A payload that does not parse, or an id for which the registry gives no document, comes back as
// an error rather than as an error response, and so ends Serve.
base::Result<base::Bytes> CatalogAnswer(base::ByteSpan payload) {
  TW_ASSIGN_OR_RETURN(std::string id, cspapplication::ParseCatalogRequest(payload));
  TW_ASSIGN_OR_RETURN(agentapi::Registry registry, agentapi::Load());
  TW_ASSIGN_OR_RETURN(agentapi::CatalogDocument document,
                      registry.CatalogDocumentFor(id, "companion", std::nullopt));
  return Text(jsonrecord::WriteConventional(document));
}

std::string ContextDelta() {
  return R"({"state_revision":1,"observed_at":")" + std::string(kObservedAt) + R"("})";
}

// The parts are joined as raw text with no escaping, so result must already be JSON.
// evidence_extra lands straight after the closing quote of observed_at and must therefore bring
// its own leading comma, as in ,"source":7.
base::Bytes CallAnswer(const std::string& request_id, std::string_view result = R"({"ok":true})",
                       std::string_view evidence_extra = "", std::string_view kind = "test",
                       std::string_view observed_at = kObservedAt) {
  return Text(R"({"request_id":")" + request_id + R"(","state":"completed","result":)" +
              std::string(result) + R"(,"evidence":{"kind":")" + std::string(kind) +
              R"(","observed_at":")" + std::string(observed_at) + "\"" +
              std::string(evidence_extra) + R"(},"context_delta":)" + ContextDelta() + "}");
}

// A valid answer in a state other than completed.
base::Result<base::Bytes> StateAnswer(const std::string& request_id, const std::string& state) {
  // A failed answer carries an error object in place of a result and evidence, and says the
  // operation had no effect.
  if (state == "failed") {
    return Text(R"({"request_id":")" + request_id +
                R"(","state":"failed","error":{"code":"OPERATION_FAILED","message":"test failure",)"
                R"("retryable":false,"effect":"not_executed"},"context_delta":)" +
                ContextDelta() + "}");
  }
  // An accepted answer has no result yet; it names an operation and the address of its status
  // instead.
  if (state == "accepted") {
    return Text(R"({"request_id":")" + request_id +
                R"(","state":"accepted","operation_ref":"operation-1",)"
                R"("status_url":"tw://operations/operation-1","effect":"not_executed",)"
                R"("context_delta":)" +
                ContextDelta() + "}");
  }
  // Reached for every other state, "completed" included, since that one is built by CallAnswer.
  return base::Fail("test companion: no answer in that state");
}

// The arguments of a download as the Companion reads them.
struct DownloadArguments {
  // Looked up in files_, so it must match the name given to PublishFile exactly.
  std::string path;
  // Becomes the key in offers_; the later ready message must name the same text as its TransferID
  // for the bytes to be found.
  std::string transfer_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &DownloadArguments::path),
      jsonrecord::Member("transfer_ref", &DownloadArguments::transfer_ref),
  };
};

// The request is parsed first, so a malformed signal is an error whatever the fault. The response
// echoes the request's stream and kind, and each fault then changes one aspect of an otherwise
// matching answer.
base::Result<base::Bytes> SignalAnswer(base::ByteSpan payload, SignalFault fault) {
  TW_ASSIGN_OR_RETURN(cspapplication::MediaSignalRequest request,
                      cspapplication::ParseMediaSignalRequest(payload));
  cspapplication::MediaSignalResponse response{.StreamID = request.StreamID, .Kind = request.Kind};
  // Changing one character keeps the id's length and still guarantees a different id: a final '0'
  // becomes '1', and any other final character becomes '0'. An empty id is left alone because
  // back() needs at least one character.
  if (fault == SignalFault::kOtherStream && !response.StreamID.empty()) {
    char& last = response.StreamID.back();
    last = last == '0' ? '1' : '0';
  }
  if (request.Action == "start" && fault == SignalFault::kOfferNotAnswered) {
    response.State = "connected";
  } else if (request.Action == "start") {
    response.State = "answer";
    response.SDP = "v=0\r\n";
    response.Codec = request.Codec;
    // The replacement always differs from what was asked: vp8 turns into vp9, and everything else
    // turns into vp8.
    if (fault == SignalFault::kAnswerOtherCodec)
      response.Codec = request.Codec == "vp8" ? "vp9" : "vp8";
  } else if (request.Action == "stop") {
    response.State = fault == SignalFault::kStopAnswersConnected ? "connected" : "stopped";
  } else if (fault == SignalFault::kStatusAnswersAnswer) {
    // A status request, meaning any action but start and stop, is answered as if it had been a
    // start. The codec is fixed here rather than taken from the request.
    response.State = "answer";
    response.SDP = "v=0\r\n";
    response.Codec = "vp8";
  } else {
    response.State = "connected";
  }
  return Text(jsonrecord::Write(response));
}

namespace catalogwire = cspendpointclient;

// Wraps any catalog result in the same completed envelope. Evidence and context delta are supplied
// as ready-made JSON text, so they must stay well formed by hand.
template <typename Result>
std::string Completed(const std::string& request_id, Result result) {
  return jsonrecord::Write(catalogwire::completedEnvelope<Result>{
      .RequestID = request_id,
      .State = "completed",
      .Result = std::move(result),
      .Evidence = {R"({"kind":"endpoint_catalog","observed_at":")" + std::string(kObservedAt) +
                   R"("})"},
      .ContextDelta = {R"({"state_revision":1,"observed_at":")" + std::string(kObservedAt) +
                       R"("})"}});
}

// Binary ids become base64url text and digests go through digestText. The event digest is copied
// from the event and not computed here, so whoever edits the body must refresh e.Digest first.
catalogwire::eventResponse EventWire(const cspendpointcatalog::Event& e) {
  const cspendpointcatalog::EventBody& b = e.Body;
  return catalogwire::eventResponse{.EventVersion = b.Version,
                                    .Event = b.Event,
                                    .AttachmentID = base::Base64UrlEncode(b.AttachmentID),
                                    .BootGeneration = base::Base64UrlEncode(b.BootGeneration),
                                    .EventSequence = b.Sequence,
                                    .Endpoint = b.Endpoint,
                                    .State = b.State,
                                    .Reason = b.Reason,
                                    .PreviousCatalogVersion = b.PreviousCatalogVersion,
                                    .CatalogVersion = b.CatalogVersion,
                                    .CatalogDigest = catalogwire::digestText(b.CatalogDigest),
                                    .EventDigest = catalogwire::digestText(e.Digest),
                                    .EmittedAtUnixMS = b.EmittedAtUnixMS};
}

// A call whose payload does not parse counts as no match instead of an error, which leaves the
// decision about it to the normal answering path.
bool IsCatalogCall(const Message& request, std::string_view operation) {
  if (request.Method != cspapplication::kCall) return false;
  auto call = cspapplication::ParseCallRequest(request.Payload);
  return call && call->first.Operation == operation;
}

bool IsAck(const Message& request) { return IsCatalogCall(request, catalogwire::kAckOperation); }

}  // namespace

// Reads the real host, so the answer differs between machines.
base::Result<SystemInfo> ThisMachine() {
  struct utsname names {};
  if (::uname(&names) != 0) return base::Fail("test companion: uname failed");
  // sysconf gives -1 when it cannot tell; that is reported as 0 processors instead of being cast
  // to a huge unsigned number.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return SystemInfo{.hostname = names.nodename,
                    .os = names.sysname,
                    .os_release = names.release,
                    .architecture = names.machine,
                    .processors = online > 0 ? static_cast<uint64_t>(online) : 0};
}

// Parts of a second are cut off, not rounded: 1999 becomes 1970-01-01T00:00:01Z.
std::string Rfc3339(uint64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  // gmtime_r fills this local struct, so concurrent callers do not share the static buffer that
  // gmtime uses.
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  // A time with a four-digit year takes 20 characters and a terminating zero, which fits with room
  // to spare.
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

CatalogOrigin CatalogOf(const companionlogin::CommittedLogin& login,
                        const cspendpointcatalog::BootGeneration& boot) {
  CatalogOrigin origin{
      .boot = boot, .channel_generation = login.ChannelGeneration, .companion_available = true};
  // The login's id has a run-time size and the origin's a fixed one. On a mismatch nothing is
  // copied, and attachment keeps the value CatalogOrigin starts with.
  if (login.AttachmentID.size() == origin.attachment.size()) {
    std::copy(login.AttachmentID.begin(), login.AttachmentID.end(), origin.attachment.begin());
  }
  return origin;
}

// hold and catalog_mobile_not_ready are copied out of the options because they can change while
// Serve runs; those copies are then guarded by mu_. The descriptor is used but not closed by the
// code here.
ApplicationCompanion::ApplicationCompanion(companionlogin::CompanionChannel& channel, int fd,
                                           ApplicationOptions options, continuous::WallClock* wall)
    : channel_(channel),
      fd_(fd),
      options_(std::move(options)),
      wall_(wall ? *wall : continuous::SystemWallClock()),
      hold_(options_.hold),
      mobile_not_ready_(options_.catalog_mobile_not_ready) {
  // With the companion available, the event list starts with one entry, so a first poll from
  // sequence 0 already has something to return.
  if (options_.catalog.companion_available) {
    events_.push_back(catalog_.Publish("companion", "available", "transport_restored"));
  }
}

// Handles one frame completely, replies included, before reading the next. Run it on its own
// thread if another one is to use the WaitFor methods.
base::Status ApplicationCompanion::Serve() {
  base::FdReader reader(fd_);
  while (true) {
    auto frame = cspwire::ReadExpectedFrame(&reader, kSecureFrame);
    if (!frame) {
      // Failing to get a frame header is how the peer's departure shows, and it counts as a normal
      // end. Every other read error, such as a wrong frame kind, is a failure.
      if (frame.error().SameAs(cspwire::ErrFrameHeaderUnavailable)) return base::Ok();
      return base::Fail(frame.error());
    }
    auto plaintext = channel_.Open(frame->Payload);
    if (!plaintext) return base::Fail(plaintext.error());
    TW_RETURN_IF_ERROR(Handle(std::move(*plaintext)));
  }
}

base::Status ApplicationCompanion::Handle(base::SecureBytes plaintext) {
  // The envelope is tried first; only plaintext that does not decode as one is tried as a bulk
  // message.
  if (auto request = cspapplication::Decode(plaintext)) return HandleRequest(*request);
  auto bulk = cspbulk::Decode(plaintext);
  if (!bulk) return base::Fail("test companion: neither an envelope nor a bulk message");
  return HandleBulk(*bulk);
}

base::Status ApplicationCompanion::HandleRequest(const Message& request) {
  if (request.Kind != cspapplication::kRequest) {
    return base::Fail("test companion: a response from the link program");
  }
  bool first;
  {
    // The lock covers the bookkeeping only. Answer takes mu_ again on its own, so it has to be
    // called after this block has ended.
    std::lock_guard lock(mu_);
    // Must be read before the push, which makes the list non-empty.
    first = requests_.empty();
    requests_.push_back(request);
    cv_.notify_all();
    // A held request is in requests_ as well as held_, so both WaitForRequests and WaitForHeld
    // count it. It gets no reply until AnswerHeld.
    if (hold_) {
      held_.push_back(request);
      cv_.notify_all();
      return base::Ok();
    }
    // The poll is recorded but dropped without a reply, and AnswerHeld will not bring it back.
    if (options_.catalog_polls_unanswered && IsCatalogCall(request, catalogwire::kPollOperation)) {
      return base::Ok();
    }
  }
  // Sent ahead of the first reply, for a transfer nobody opened. If the first request was held or
  // left unanswered, control never gets here for it, and later requests no longer count as first.
  if (first && options_.unsolicited_bulk) {
    TW_RETURN_IF_ERROR(SendBulk(cspbulk::Message{.Kind = cspbulk::kAck,
                                                 .TransferID = "unsolicited-transfer",
                                                 .Direction = cspbulk::kUpload,
                                                 .SHA256 = base::Bytes(32, 1)}));
  }
  return Answer(request);
}

// Requests already being answered are not affected. AnswerHeld empties the list but leaves holding
// on, so later requests pile up again.
void ApplicationCompanion::HoldFromNow() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

// Takes effect at the next confirm answer; no catalog event is published for the change.
void ApplicationCompanion::SetMobileDetachReady(bool ready) {
  std::lock_guard lock(mu_);
  mobile_not_ready_ = !ready;
}

// Gives the first ready ever received and does not remove it, so a second call returns the same id
// at once. There is no time limit.
std::string ApplicationCompanion::WaitForReady() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !readies_.empty(); });
  return readies_.front();
}

// HandleBulk creates a record at the first message that names a transfer, so ids of uploads,
// downloads and refused messages all appear.
std::vector<std::string> ApplicationCompanion::TransferIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, record] : transfers_) ids.push_back(id);
  return ids;
}

// The count is the total since the start, not the number of new requests. A request is counted
// before its answer is sent, so returning does not mean the peer has been answered.
void ApplicationCompanion::WaitForRequests(size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return requests_.size() >= count; });
}

// Counts only what is held at the moment; AnswerHeld brings it back to zero.
void ApplicationCompanion::WaitForHeld(size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_.size() >= count; });
}

base::Status ApplicationCompanion::AnswerHeld() {
  std::vector<Message> held;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list in one step lets Answer run without mu_, which it locks itself.
    // Requests arriving meanwhile go into the fresh list and wait for the next call.
    held.swap(held_);
  }
  // Replies go out in order of arrival, on the caller's thread. The first failure ends the loop,
  // and the remaining requests are not put back.
  for (const Message& request : held) TW_RETURN_IF_ERROR(Answer(request));
  return base::Ok();
}

base::Result<base::Bytes> ApplicationCompanion::AnswerPayload(const Message& request) {
  switch (request.Method) {
    case cspapplication::kDiscovery:
      return DiscoveryAnswer(options_.discovery);
    case cspapplication::kCatalog:
      return CatalogAnswer(request.Payload);
    case cspapplication::kCall: {
      // Any call but the catalog's gets the one completed answer, whatever its payload.
      if (auto call = cspapplication::ParseCallRequest(request.Payload)) {
        // An error here means a catalog operation with bad arguments, while an empty optional
        // means the operation is not the catalog's and falls to CallAnswerFor.
        TW_ASSIGN_OR_RETURN(auto catalog,
                            EndpointCatalogAnswer(request.RequestID, call->first.Operation,
                                                  call->first.Arguments.text));
        if (catalog) return Text(*catalog);
        return CallAnswerFor(request.RequestID, call->first.Operation, call->first.Arguments.text);
      }
      return CallAnswer(request.RequestID);
    }
    case cspapplication::kMediaPermit: {
      // A size other than zero replaces the permit with that many filler bytes, and the request
      // payload is not even parsed.
      if (options_.permit_response_bytes != 0) {
        return base::Bytes(options_.permit_response_bytes, 0xA5);
      }
      return PermitAnswer(request.Payload);
    }
    case cspapplication::kMediaSignal:
      return SignalAnswer(request.Payload, options_.signal_fault);
    default:
      return base::Fail("test companion: unknown method");
  }
}

base::Result<base::Bytes> ApplicationCompanion::PermitAnswer(base::ByteSpan payload) {
  turnaccess::PermitRequest permit;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(payload, permit));
  const turnaccess::testing::Parties parties;
  // The body starts out with the built-in test parties; a configured signer then overwrites the
  // identities, products and releases.
  turnaccess::SessionPermitBody body = parties.Body(wall_.Now(), permit);
  std::optional<primitives::Ed25519KeyPair> key;
  if (const std::optional<PermitSigner>& signer = options_.permit_signer) {
    TW_ASSIGN_OR_RETURN(key, primitives::Ed25519KeyPairFromSeed(signer->target_seed));
    body.Target = signer->target;
    body.Controller = signer->controller;
    body.TargetProduct = signer->target_product;
    body.TargetRelease = cspwire::ByteString(signer->target_release);
    body.ControllerProduct = signer->controller_product;
    body.ControllerRelease = cspwire::ByteString(signer->controller_release);
  }
  // Faults are applied after the signer's values and before signing, so the signature covers the
  // altered body and the altered field itself is what is wrong.
  switch (options_.permit_fault) {
    case PermitFault::kNone:
      break;
    case PermitFault::kOtherControllerProduct:
      body.ControllerProduct = "tw-desktop";
      break;
    case PermitFault::kOtherTargetRelease:
      body.TargetRelease = body.ControllerRelease;
      break;
    case PermitFault::kForeignParticipant:
      body.Grant.ParticipantKey.fill(0x5C);
      break;
    case PermitFault::kExpiryPastGrant:
      // The grant's end is in seconds and the permit's in milliseconds. A grant ending at 100
      // gives 101000, one second too late.
      body.ExpiresAtMS = body.Grant.ExpiresAtSeconds * 1000 + 1000;
      break;
  }
  // The pointer is null when no signer is configured, and the signing key is then left to parties.
  return parties.Sign(body, key ? &*key : nullptr);
}

// Used both by Serve's thread and by the caller of AnswerHeld. An error code wins over everything
// that would build a payload, so a refused download call leaves no offer behind.
base::Status ApplicationCompanion::Answer(const Message& request) {
  Message response{
      .Kind = cspapplication::kResponse, .RequestID = request.RequestID, .Method = request.Method};
  if (options_.unknown_correlation) response.RequestID = "never-asked";
  if (options_.other_method) {
    // The swapped method always differs from the one asked: discovery becomes a call, and
    // everything else becomes discovery.
    response.Method = request.Method == cspapplication::kDiscovery ? cspapplication::kCall
                                                                   : cspapplication::kDiscovery;
  }
  std::string error_code = options_.error_code;
  // Only the first acknowledgement is refused; ack_lost_ lets a retry through with whatever
  // error_code the options hold, normally processed when that is empty.
  if (options_.catalog_lose_first_ack && IsAck(request)) {
    std::lock_guard lock(mu_);
    if (!ack_lost_) error_code = "SERVICE_UNAVAILABLE";
    ack_lost_ = true;
  }
  if (!error_code.empty()) {
    response.ErrorCode = error_code;
    response.ErrorMessage = std::string(cspapplication::ApplicationErrorText(error_code));
  } else if (options_.other_method) {
    // The payload is built for the swapped method, with an empty object as its request, so that
    // the response is consistent in itself and only the method is unexpected.
    TW_ASSIGN_OR_RETURN(response.Payload, AnswerPayload(Message{.RequestID = request.RequestID,
                                                                .Method = response.Method,
                                                                .Payload = Text("{}")}));
  } else {
    TW_ASSIGN_OR_RETURN(response.Payload, AnswerPayload(request));
  }
  {
    std::lock_guard lock(mu_);
    // Stored before sending, one entry per response. An error response adds an empty string, so
    // positions still follow the order of answering.
    answers_.emplace_back(response.Payload.begin(), response.Payload.end());
  }
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspapplication::Encode(response));
  return SendPlaintext(encoded);
}

// The options are tried in a fixed order: a set call_state hides the evidence fault, and both hide
// the system information and download answers.
base::Result<base::Bytes> ApplicationCompanion::CallAnswerFor(const std::string& request_id,
                                                              const std::string& operation,
                                                              const std::string& arguments) {
  const std::string& named =
      options_.call_result_request_id.empty() ? request_id : options_.call_result_request_id;
  if (!options_.call_state.empty()) return StateAnswer(named, options_.call_state);
  if (options_.call_result_not_a_result)
    return CallAnswer(named, R"({"ok":true})", R"(,"source":7)");
  if (operation == "companion_system_info" && options_.answer_system_info) {
    TW_ASSIGN_OR_RETURN(SystemInfo machine, ThisMachine());
    return CallAnswer(named, jsonrecord::Write(machine), "", "system.info",
                      Rfc3339(continuous::UnixMSOrZero(wall_.Now())));
  }
  // Operations without special handling get the plain {"ok":true} result, and their arguments are
  // not looked at.
  if (operation != "companion_transfer_download") return CallAnswer(named);

  DownloadArguments args;
  TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(arguments, args));
  base::Bytes content;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(args.path);
    if (it == files_.end()) return base::Fail("test companion: download of a file never published");
    content = it->second;
    // The offer holds its own copy under the transfer reference, so publishing the path again
    // later does not change what StreamDownload sends for it.
    offers_[args.transfer_ref] = content;
  }
  const auto digest = primitives::Sha256(content);
  DownloadManifest manifest{
      .transfer_ref = args.transfer_ref, .size = content.size(), .sha256 = base::HexEncode(digest)};
  // Runs after the offer is stored, so an edit changes what the manifest claims and not the bytes
  // that follow.
  if (options_.download_manifest_edit) options_.download_manifest_edit(manifest);
  return CallAnswer(named, jsonrecord::Write(manifest));
}

void ApplicationCompanion::PublishFile(const std::string& path, base::Bytes content) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(content);
}

void ApplicationCompanion::PublishEndpoint(const std::string& endpoint, const std::string& state,
                                           const std::string& reason) {
  // The catalog and events_ must change under one lock, or a poll could see a watermark that
  // counts an event not yet in the list.
  std::lock_guard lock(mu_);
  events_.push_back(catalog_.Publish(endpoint, state, reason));
}

const cspendpointcatalog::AttachmentID& ApplicationCompanion::catalog_attachment() const {
  return catalog_.attachment();
}

const cspendpointcatalog::BootGeneration& ApplicationCompanion::catalog_boot() const {
  return catalog_.boot();
}

base::Result<std::optional<std::string>> ApplicationCompanion::EndpointCatalogAnswer(
    const std::string& request_id, const std::string& operation, const std::string& arguments) {
  // Held for the whole answer, so the snapshot and events_ describe the same moment.
  std::lock_guard lock(mu_);
  const cspendpointcatalog::Snapshot now = catalog_.Snapshot();
  const std::string epoch = catalogwire::digestText(
      cspendpointcatalog::confirmationEpoch(now.AttachmentID, now.BootGeneration));
  // A new challenge with every catalog version, so that each catalog is confirmed on its own.
  const std::string challenge = base::Base64UrlEncode(base::Bytes(32, 0x33));
  // Follows the catalog version: version 3 gives sequence 4, and any later version gives a higher
  // one.
  const uint64_t sequence = now.CatalogVersion + 1;

  if (operation == catalogwire::kSnapshotOperation) {
    catalogwire::snapshotResult result{.AttachmentID = base::Base64UrlEncode(now.AttachmentID),
                                       .BootGeneration = base::Base64UrlEncode(now.BootGeneration),
                                       .HighWatermark = now.HighWatermark,
                                       .CatalogVersion = now.CatalogVersion,
                                       .CatalogDigest = catalogwire::digestText(now.CatalogDigest),
                                       .ConfirmationChallenge = challenge,
                                       .ConfirmationEpoch = epoch,
                                       .ConfirmationSequence = sequence};
    for (const auto& e : now.Entries) result.Entries.push_back({e.Endpoint, e.State, e.Reason});
    return Completed(request_id, std::move(result));
  }
  if (operation == catalogwire::kPollOperation) {
    catalogwire::pollArgs args{.Limit = 64};
    TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(arguments, args));
    catalogwire::pollResponse page{
        .RetainedLowWatermark = 1,
        .CurrentHighWatermark = now.HighWatermark,
        .CurrentCatalogVersion = now.CatalogVersion,
        .CurrentCatalogDigest = catalogwire::digestText(now.CatalogDigest)};
    // Asking for events past the newest one means the caller's position does not belong to this
    // catalog. The reply then carries no events and no confirmation fields, and tells the caller
    // to take a snapshot.
    if (options_.catalog_snapshot_required || args.AfterEventSequence > now.HighWatermark) {
      page.SnapshotRequired = true;
      return Completed(request_id, std::move(page));
    }
    size_t limit = args.Limit;
    // The option can only lower the caller's limit: 64 asked with 2 set gives pages of at most 2
    // events.
    if (options_.catalog_page_events != 0) limit = std::min(limit, options_.catalog_page_events);
    // The last sequence seen doubles as an index: after 2, the page starts at events_[2], the
    // third event. With the gap option it starts at events_[3], so one event is missing.
    size_t next = args.AfterEventSequence + (options_.catalog_gap ? 1 : 0);
    for (; next < events_.size() && page.Events.size() < limit; ++next) {
      cspendpointcatalog::Event event = events_[next];
      // Affects the third event of a page, not the third event overall, and works on a copy so
      // events_ keeps the original.
      if (options_.catalog_foreign_third && page.Events.size() == 2) {
        event.Body.BootGeneration = cspendpointcatalog::testing::TestBoot(0x0F);
        // The digest is computed again over the changed body, which leaves the boot generation as
        // the mismatch and not the digest.
        event.Digest = cspendpointcatalog::digestEvent(event.Body).value_or(event.Digest);
      }
      page.Events.push_back(EventWire(event));
    }
    // Set on every page that gets this far, even one with no events.
    page.ConfirmationChallenge = challenge;
    page.ConfirmationEpoch = epoch;
    page.ConfirmationSequence = sequence;
    return Completed(request_id, std::move(page));
  }
  if (operation == catalogwire::kConfirmOperation) {
    catalogwire::confirmArgs args;
    TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(arguments, args));
    // Version, digest, epoch and sequence are echoed from the arguments without comparing them
    // with the current catalog; only the channel generation and readiness come from this side.
    return Completed(request_id, catalogwire::confirmResponse{
                                     .CatalogVersion = args.CatalogVersion,
                                     .CatalogDigest = args.CatalogDigest,
                                     .ChannelGeneration = options_.catalog.channel_generation,
                                     .ConfirmationEpoch = args.ConfirmationEpoch,
                                     .ConfirmationSequence = args.ConfirmationSequence,
                                     .MobileDetachReady = !mobile_not_ready_});
  }
  if (operation == catalogwire::kAckOperation) {
    catalogwire::ackArgs args;
    TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(arguments, args));
    return Completed(request_id,
                     catalogwire::ackResponseResult{
                         .ConfirmationEpoch = args.ConfirmationEpoch,
                         .AcknowledgedConfirmationSequence = args.ConfirmationSequence});
  }
  // Tells AnswerPayload that the operation is not one of the catalog's.
  return std::optional<std::string>();
}

base::Status ApplicationCompanion::SendPlaintext(base::ByteSpan plaintext) {
  // Sealing and writing stay under one lock, so frames reach the socket in the order they were
  // sealed and never mix their bytes, even when AnswerHeld sends while Serve replies.
  std::lock_guard lock(write_mu_);
  TW_ASSIGN_OR_RETURN(base::Bytes sealed, channel_.Seal(plaintext));
  SocketWriter writer(fd_);
  return cspwire::WriteFrame(&writer, kSecureFrame, sealed);
}

base::Status ApplicationCompanion::SendBulk(const cspbulk::Message& message) {
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspbulk::Encode(message));
  return SendPlaintext(encoded);
}

// Makes bytes available for download without a download call; a ready message naming transfer_id
// starts the stream. An earlier offer with the same id is replaced.
void ApplicationCompanion::Offer(const std::string& transfer_id, base::Bytes content) {
  std::lock_guard lock(mu_);
  offers_[transfer_id] = std::move(content);
}

// Size and digest are sent as given and not checked against any record, so the caller decides
// whether they are true.
base::Status ApplicationCompanion::SendReady(const std::string& transfer_id, uint64_t total,
                                             base::ByteSpan digest) {
  return SendBulk(cspbulk::Message{.Kind = cspbulk::kReady,
                                   .TransferID = transfer_id,
                                   .Direction = cspbulk::kUpload,
                                   .TotalSize = total,
                                   .SHA256 = base::Bytes(digest.begin(), digest.end())});
}

base::Status ApplicationCompanion::StreamDownload(const std::string& transfer_id) {
  base::Bytes content;
  {
    std::lock_guard lock(mu_);
    auto it = offers_.find(transfer_id);
    if (it == offers_.end()) return base::Fail("test companion: ready for a file never offered");
    // Working on a copy lets the stream go out without mu_ and keeps a corrupted byte out of the
    // stored offer.
    content = it->second;
  }
  // Taken before the corruption below, so open and finish announce the digest of the true bytes
  // while the first chunk differs from them.
  const auto digest = primitives::Sha256(content);
  if (options_.corrupt_download && !content.empty()) content[0] ^= 0xFF;
  cspbulk::Message base{.TransferID = transfer_id, .Direction = cspbulk::kDownload};
  cspbulk::Message open = base;
  open.Kind = cspbulk::kOpen;
  open.TotalSize = content.size();
  open.SHA256 = base::Bytes(digest.begin(), digest.end());
  TW_RETURN_IF_ERROR(SendBulk(open));
  // The last chunk takes what is left: kMaxChunk + 1 bytes go out as a full chunk and one of a
  // single byte. Empty content sends no chunk, just open and finish.
  for (size_t offset = 0; offset < content.size(); offset += cspbulk::kMaxChunk) {
    cspbulk::Message chunk = base;
    chunk.Kind = cspbulk::kChunk;
    chunk.Offset = offset;
    const size_t n = std::min(cspbulk::kMaxChunk, content.size() - offset);
    chunk.Data.assign(content.begin() + offset, content.begin() + offset + n);
    TW_RETURN_IF_ERROR(SendBulk(chunk));
  }
  // Copied from open so that both carry the same size and digest.
  cspbulk::Message finish = open;
  finish.Kind = cspbulk::kFinish;
  return SendBulk(finish);
}

base::Status ApplicationCompanion::HandleBulk(const cspbulk::Message& m) {
  std::unique_lock lock(mu_);
  // Creates an empty record for an id not seen before, whatever the message kind.
  BulkRecord& record = transfers_[m.TransferID];
  switch (m.Kind) {
    case cspbulk::kOpen:
      // Opening an id again starts over and drops the bytes and flags gathered so far.
      record = BulkRecord{.total = m.TotalSize, .digest = m.SHA256};
      break;
    case cspbulk::kChunk:
      // Chunks must arrive without gaps, overlaps or excess. With a total of 10 and 6 bytes held,
      // only offset 6 fits, with at most 4 bytes.
      if (m.Offset != record.data.size() || record.data.size() + m.Data.size() > record.total) {
        return base::Fail("test companion: chunk out of sequence");
      }
      record.data.insert(record.data.end(), m.Data.begin(), m.Data.end());
      break;
    case cspbulk::kFinish: {
      const auto digest = primitives::Sha256(record.data);
      // The size must match the bytes held, the digest must match the one from open, and the bytes
      // must hash to it.
      if (m.TotalSize != record.data.size() || m.SHA256 != record.digest ||
          !std::equal(digest.begin(), digest.end(), record.digest.begin(), record.digest.end())) {
        return base::Fail("test companion: finish does not match the bytes received");
      }
      record.verified = true;
      cv_.notify_all();
      // Waiters can already see the verified record while the acknowledgement is being sent, so
      // WaitForTransfer may return before the peer has it. record must not be touched after this
      // unlock.
      lock.unlock();
      // Repeats the size, digest and direction of the finish message, with only the kind changed.
      cspbulk::Message ack = m;
      ack.Kind = cspbulk::kAck;
      return SendBulk(ack);
    }
    case cspbulk::kAck:
      record.acknowledged = true;
      break;
    case cspbulk::kCancel:
      // WaitForTransfer recognises a cancel by this text being non-empty.
      record.cancel_code = m.CancelCode;
      break;
    case cspbulk::kReady:
      if (m.Direction != cspbulk::kDownload) {
        return base::Fail("test companion: ready for an upload from the link program");
      }
      // Recorded before any bytes are sent, and also when download_never_sent suppresses them, so
      // WaitForReady returns in both cases.
      readies_.push_back(m.TransferID);
      cv_.notify_all();
      if (options_.download_never_sent) return base::Ok();
      // StreamDownload locks mu_ itself, so it must be free by now. Serve reads no further frame
      // until the whole stream has been written.
      lock.unlock();
      return StreamDownload(m.TransferID);
  }
  cv_.notify_all();
  return base::Ok();
}

// Returns a copy once the transfer has ended in one of three ways: an upload verified, an
// acknowledgement received, or a cancel. There is no time limit, so an id that never appears
// blocks for good.
BulkRecord ApplicationCompanion::WaitForTransfer(const std::string& transfer_id) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    auto it = transfers_.find(transfer_id);
    return it != transfers_.end() &&
           (it->second.verified || it->second.acknowledged || !it->second.cancel_code.empty());
  });
  return transfers_.at(transfer_id);
}

// Hands out a copy, since Serve may add to the list as soon as the lock is released. Held and
// unanswered requests are included.
std::vector<Message> ApplicationCompanion::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ApplicationCompanion::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

}  // namespace companionapp
