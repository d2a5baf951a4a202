/*
 * Plays the answering end of the companion's encrypted link through a relay. Start registers the
 * configured password with itself, dials the relay on a loop thread and leaves the Run coroutine
 * there. Run sends the offer, completes the OPAQUE exchange as the server, derives a TargetChannel
 * from the session key, then answers sealed requests one at a time until something fails. Results
 * reach the caller's threads through State, whose mutex and condition variable carry the
 * comparison code, the end and the count of answers to the waiting methods.
 */
#include "testing/linkendpoint/endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "base/encoding.h"
#include "base/job_runner.h"
#include "base/primitives/aead.h"
#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"
#include "base/random.h"
#include "base/timestamp.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/linkendpoint/records.h"

// Returns the failure of a status from inside a coroutine.
#define ENDPOINT_CO_TRY(expr)                \
  do {                                       \
    if (auto status_ = (expr); !status_) {   \
      co_return base::Fail(status_.error()); \
    }                                        \
  } while (0)

namespace linkendpoint {
namespace {

namespace asio = boost::asio;
using cspcarrier::Task;

// Seal writes this profile into reply frames whichever version the offer had; kProfileV2 appears
// only in the offer.
constexpr std::string_view kProfile = "companion_e2ee_v1";
constexpr std::string_view kProfileV2 = "companion_opaque_relative_session_v2";
constexpr std::string_view kSuiteV1 =
    "TW-COMPANION-E2EE-V1/OPAQUE-RISTRETTO255-SHA512/HKDF-SHA512/AES-256-GCM";
constexpr std::string_view kSuiteV2 =
    "TW-COMPANION-OPAQUE-RELATIVE-SESSION-V2/OPAQUE-RISTRETTO255-SHA512";
// Bounds WaitComparisonCode, WaitEnded and the stop of the loop in the destructor. WaitEndedOrDone
// has no time limit.
constexpr std::chrono::seconds kWaitBound{60};

inline const base::Error& ErrEndpointTimedOut = base::Sentinel("test endpoint wait timed out");
// Covers frames with an unexpected header as well as base64url or JSON that does not parse; errors
// from decryption and from the connection are passed on as they are.
inline const base::Error& ErrEndpointFrame = base::Sentinel("test endpoint frame rejected");

// `bytes` counts random bytes, not characters: base64url spends four characters on three bytes, so
// the text is longer.
std::string RandomText(size_t bytes) {
  base::Bytes raw(bytes);
  (void)base::SystemRandom().Fill(raw);
  return base::Base64UrlEncode(raw);
}

// SHA-256 over labelled parts, each after one zero byte, as lower-case hexadecimal.
std::string LabelledDigest(std::string_view label, std::initializer_list<std::string_view> parts) {
  base::Bytes input = base::ToBytes(base::AsBytes(label));
  // The zero byte marks where a part begins: "ab","c" and "a","bc" hash differently, as long as no
  // part holds a zero byte itself.
  for (std::string_view part : parts) {
    input.push_back(0);
    base::Append(input, base::AsBytes(part));
  }
  return base::HexEncode(primitives::Sha256(input));
}

// No separator is needed here: the hash passed in is a SHA-512 of fixed length, 64 bytes, so the
// label's end is unambiguous.
base::Bytes Concat(std::string_view label, base::ByteSpan hash) {
  base::Bytes out = base::ToBytes(base::AsBytes(label));
  base::Append(out, hash);
  return out;
}

// The target's half of the secure channel: it sends target to controller.
struct TargetChannel {
  // 36 bytes: the first 32 are the AES-256 key, the last 4 the start of every nonce used with it.
  base::SecureBytes send_material;     // key ‖ nonce prefix
  base::SecureBytes receive_material;  // key ‖ nonce prefix
  std::string comparison_code;
  std::string session_id;
  // Each direction has its own key and its own count from 0. A number must not be used twice for
  // sealing under one key, since the nonce is made from it.
  uint64_t send_sequence = 0;
  uint64_t receive_sequence = 0;

  // The transcript enters the extraction and also each expansion's label, so ends that saw a
  // different offer or hello get different keys and a different comparison code. The labels keep
  // the three outputs independent although they share one extracted key.
  static base::Result<TargetChannel> Derive(base::ByteSpan session_key, base::ByteSpan transcript,
                                            std::string session_id) {
    auto prk = primitives::HkdfSha512Extract(transcript, session_key);
    TargetChannel channel;
    TW_ASSIGN_OR_RETURN(
        channel.receive_material,
        primitives::HkdfSha512Expand(
            prk, Concat("TW companion e2ee v1 controller to target", transcript), 36));
    TW_ASSIGN_OR_RETURN(
        channel.send_material,
        primitives::HkdfSha512Expand(
            prk, Concat("TW companion e2ee v1 target to controller", transcript), 36));
    TW_ASSIGN_OR_RETURN(
        auto exporter,
        primitives::HkdfSha512Expand(prk, Concat("TW companion e2ee v1 exporter", transcript), 32));
    // Five bytes are 40 bits, exactly eight Base32 characters of five bits each, so the code needs
    // no padding.
    channel.comparison_code = base::Base32Encode(base::ByteSpan(exporter).first(5));
    channel.session_id = std::move(session_id);
    return channel;
  }

  // Twelve bytes, the usual GCM nonce: the 4-byte prefix, then the sequence as 8 bytes, highest
  // first. Sequence 258 ends in 00 00 00 00 00 00 01 02.
  static base::Bytes Nonce(const base::SecureBytes& material, uint64_t sequence) {
    base::Bytes nonce(material.begin() + 32, material.end());
    for (int shift = 56; shift >= 0; shift -= 8) nonce.push_back(uint8_t(sequence >> shift));
    return nonce;
  }

  // Takes the frame by value because the ciphertext is blanked below to rebuild the authenticated
  // header; the caller's copy stays whole.
  base::Result<base::SecureBytes> Open(FrameRecord frame) {
    // Only the exact next sequence is taken, so a repeated, skipped or reordered frame is refused
    // before any decryption.
    if (frame.session_id != session_id || frame.direction != "controller_to_target" ||
        frame.sequence != receive_sequence) {
      return base::Fail(ErrEndpointFrame);
    }
    auto ciphertext = base::Base64UrlDecode(frame.ciphertext);
    // The length counts decoded bytes with the 16-byte tag, not base64url characters.
    if (!ciphertext || int64_t(ciphertext->size()) != frame.ciphertext_length) {
      return base::Fail(ErrEndpointFrame);
    }
    // The authenticated data is the frame's own JSON with an empty ciphertext but the real
    // ciphertext_length. Both ends must write it byte for byte alike, or the tag does not verify.
    frame.ciphertext.clear();
    const std::string aad = jsonrecord::WriteConventional(frame);
    auto plain = primitives::Aes256GcmOpen(base::ByteSpan(receive_material).first(32),
                                           Nonce(receive_material, receive_sequence),
                                           base::AsBytes(aad), *ciphertext);
    // A frame that fails to open does not use up its number.
    if (plain) ++receive_sequence;
    return plain;
  }

  base::Result<FrameRecord> Seal(const std::string& request_id, const std::string& category,
                                 int64_t deadline_unix_ms, std::string_view plaintext) {
    // The length is part of the authenticated header, so it has to be known before sealing: a
    // plaintext of 100 bytes announces 116, for the tag.
    FrameRecord frame{.version = 1,
                      .profile = std::string(kProfile),
                      .session_id = session_id,
                      .request_id = request_id,
                      .direction = "target_to_controller",
                      .sequence = send_sequence,
                      .category = category,
                      .deadline_unix_ms = deadline_unix_ms,
                      .ciphertext_length = int64_t(plaintext.size()) + 16,
                      .ciphertext = ""};
    const std::string aad = jsonrecord::WriteConventional(frame);
    TW_ASSIGN_OR_RETURN(auto sealed,
                        primitives::Aes256GcmSeal(base::ByteSpan(send_material).first(32),
                                                  Nonce(send_material, send_sequence),
                                                  base::AsBytes(aad), base::AsBytes(plaintext)));
    // Advanced as soon as sealing succeeded, before the frame is sent, so that even a reply whose
    // write fails never shares its nonce with another.
    ++send_sequence;
    frame.ciphertext = base::Base64UrlEncode(sealed);
    return frame;
  }
};

}  // namespace

// Shared by the Endpoint and the Run coroutine, which holds its own reference. `mu` guards code,
// ended and answered; the config and offer are filled by Start before Run begins and are only read
// afterwards.
struct Endpoint::State {
  Config config;
  OfferRecord offer;
  std::optional<opaque::ServerSetup> setup;
  opaque::RegistrationRecord record;
  base::Bytes credential_id;

  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, as between the start of the thread and
  // the dial. The loop can end only once this is reset.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  framedrelay::ConnectionPtr conn;

  std::mutex mu;
  std::condition_variable cv;
  // Set once: the comparison code, or the error that kept the handshake from yielding one.
  std::optional<base::Result<std::string>> code;
  std::optional<base::Status> ended;
  size_t answered = 0;

  // Last, so that the loop's thread is joined before anything it uses goes.
  base::JobRunner runner{base::Context::Background()};

  // Registration uses an empty context, the handshake one that binds the offer. The Argon2id
  // parameters must be the same in both, or the stretched password would not match the record.
  opaque::Configuration Stretching(base::ByteSpan context) const {
    return *opaque::Configuration::Create(opaque::KeyStretching::Argon2id(config.argon2id),
                                          context);
  }

  // Both identities are sealed into the registration and given again to GenerateKE2, so the
  // offer's session_id and companion_key_id must be set before registration and not change after
  // it.
  base::Bytes ClientIdentity() const {
    return base::ToBytes(base::AsBytes("agent:" + offer.session_id));
  }
  base::Bytes ServerIdentity() const {
    return base::ToBytes(base::AsBytes("companion:" + offer.companion_key_id));
  }

  // The first handshake outcome stays. An end that comes before it also becomes the code, so that
  // WaitComparisonCode wakes with the error instead of running into its time limit; `end` must
  // therefore be a failure in that case.
  void Report(std::optional<base::Result<std::string>> handshake, std::optional<base::Status> end) {
    std::lock_guard lock(mu);
    if (handshake && !code) code = std::move(handshake);
    if (end) {
      if (!code) code = base::Result<std::string>(base::Fail(end->error()));
      ended = std::move(end);
    }
    cv.notify_all();
  }

  Task<base::Result<TargetChannel>> Handshake(const base::Context& ctx);
  Task<base::Status> Serve(const base::Context& ctx, TargetChannel& channel);
  Task<void> Run();
};

Task<base::Result<TargetChannel>> Endpoint::State::Handshake(const base::Context& ctx) {
  // alter_offer changes only the copy that is sent. The binding document below is built from the
  // unaltered `offer`, so a client that binds what it received arrives at another transcript.
  jsonrecord::Tree sent = jsonrecord::ToTree(offer);
  if (config.alter_offer) config.alter_offer(sent);
  ENDPOINT_CO_TRY(co_await conn->WriteTree(ctx, framedrelay::kKindOffer, sent));
  HelloRecord hello;
  ENDPOINT_CO_TRY(co_await conn->Read(ctx, framedrelay::kKindClientHello, &hello));
  const std::string document = jsonrecord::WriteConventional(
      BindingRecord{offer, hello.client_nonce, hello.product_release});
  // The suite, a zero byte and the document form the OPAQUE context, while the transcript for the
  // channel keys is the hash of the document alone.
  base::Bytes context = base::ToBytes(base::AsBytes(offer.suite));
  context.push_back(0);
  base::Append(context, base::AsBytes(document));
  const auto transcript = primitives::Sha512(base::AsBytes(document));
  auto server = opaque::Server::Create(Stretching(context));
  auto ke1_bytes = base::Base64UrlDecode(hello.ke1);
  if (!server || !ke1_bytes) co_return base::Fail(ErrEndpointFrame);
  auto ke1 = opaque::KE1::Deserialize(*ke1_bytes);
  if (!ke1) co_return base::Fail(ke1.error());
  auto ke2 = server->GenerateKE2(*setup, ServerIdentity(), record, credential_id, *ke1,
                                 ClientIdentity(), base::SystemRandom());
  if (!ke2) co_return base::Fail(ke2.error());
  // A named record, not a temporary in the co_await: GCC 12 destroys such an aggregate twice.
  const KE2Record server_hello{base::Base64UrlEncode(ke2->Serialize())};
  ENDPOINT_CO_TRY(co_await conn->Write(ctx, framedrelay::kKindServerHello, server_hello));
  KE3Record finish;
  ENDPOINT_CO_TRY(co_await conn->Read(ctx, framedrelay::kKindClientFinish, &finish));
  auto ke3_bytes = base::Base64UrlDecode(finish.ke3);
  if (!ke3_bytes) co_return base::Fail(ErrEndpointFrame);
  auto ke3 = opaque::KE3::Deserialize(*ke3_bytes);
  if (!ke3) co_return base::Fail(ke3.error());
  // The session key comes out only when KE3 proves that the client derived the same secrets;
  // otherwise no channel is made.
  auto key = server->Finish(*ke3);
  if (!key) co_return base::Fail(key.error());
  co_return TargetChannel::Derive(*key, transcript, offer.session_id);
}

// Leaves only through a failure, so the status it returns is an error even when the peer simply
// went away.
Task<base::Status> Endpoint::State::Serve(const base::Context& ctx, TargetChannel& channel) {
  while (true) {
    FrameRecord frame;
    ENDPOINT_CO_TRY(co_await conn->Read(ctx, framedrelay::kKindSecureFrame, &frame));
    auto plain = channel.Open(frame);
    if (!plain) co_return base::Fail(plain.error());
    InnerRecord inner;
    if (!jsonrecord::ReadLenient(base::AsText(*plain), inner)) {
      co_return base::Fail(ErrEndpointFrame);
    }
    Answer answer{"result", R"({"type":"result","payload":{"ok":true}})"};
    if (config.answer)
      answer = config.answer(inner.type, inner.category, inner.companion_message.text);
    // The reply reuses the request's record, so request ID, category and deadline come back
    // unchanged; only the type and the message text are replaced.
    inner.type = answer.type;
    inner.companion_message.text = answer.message;
    auto reply = channel.Seal(inner.request_id, inner.category, inner.deadline_unix_ms,
                              jsonrecord::Write(inner));
    if (!reply) co_return base::Fail(reply.error());
    // Counted before it leaves: the agent's call can return as soon as the reply arrives, and a
    // test that reads the count then must already see it.
    {
      // The inner scope releases the mutex before the co_await, which may suspend; a waiting test
      // could otherwise be blocked for as long as the write takes.
      std::lock_guard lock(mu);
      ++answered;
    }
    ENDPOINT_CO_TRY(co_await conn->Write(ctx, framedrelay::kKindSecureFrame, *reply));
  }
}

Task<void> Endpoint::State::Run() {
  const base::Context ctx;
  auto channel = co_await Handshake(ctx);
  if (!channel) {
    conn->Close();
    Report(std::nullopt, base::Status(base::Fail(channel.error())));
    co_return;
  }
  // Reported before serving begins, so a test can compare codes while the link is still in use.
  Report(base::Result<std::string>(channel->comparison_code), std::nullopt);
  auto served = co_await Serve(ctx, *channel);
  // Closed before the report, so whoever wakes from WaitEnded knows that Close has already been
  // called.
  conn->Close();
  Report(std::nullopt, served);
}

// Blocks the caller until the relay has been dialled, but not for the handshake; its outcome comes
// through WaitComparisonCode. config.wall must be set, since the expiry is counted from it.
base::Result<std::unique_ptr<Endpoint>> Endpoint::Start(Config config) {
  auto state = std::make_shared<State>();
  if (config.route_handle.empty()) {
    base::Bytes raw(16);
    (void)base::SystemRandom().Fill(raw);
    config.route_handle = "route-" + base::HexEncode(raw);
  }
  const int64_t now_ms = continuous::UnixMS(config.wall->Now());
  OfferRecord& offer = state->offer;
  offer.version = config.offer_version;
  offer.profile = config.offer_version == 1 ? kProfile : kProfileV2;
  offer.suite = config.offer_version == 1 ? kSuiteV1 : kSuiteV2;
  offer.session_id = config.session_id;
  base::Bytes credential(16);
  (void)base::SystemRandom().Fill(credential);
  offer.credential_id = base::Base64UrlEncode(credential);
  offer.password_generation = config.password_generation;
  offer.native_sequence_base = config.native_sequence_base;
  offer.server_nonce = RandomText(32);
  offer.companion_key_id = config.endpoint_id;
  offer.capability_categories = config.categories;
  offer.product_release = config.product_release;
  offer.expires_at_unix_ms = now_ms + config.lifetime_ms;
  offer.session_lifetime_ms = config.offer_version == 1 ? 0 : config.lifetime_ms;
  offer.endpoint_type = config.endpoint_type;
  offer.endpoint_id = config.endpoint_id;
  offer.locator = LabelledDigest("TW public locator v1",
                                 {config.relay, config.endpoint_type, config.computer_id});
  offer.relay_realm_digest = LabelledDigest("TW relay realm v1", {config.relay});
  offer.route_binding = LabelledDigest("TW route binding v1", {config.route_handle});
  state->credential_id = credential;

  TW_ASSIGN_OR_RETURN(auto setup, opaque::ServerSetup::Generate(base::SystemRandom()));
  state->setup.emplace(std::move(setup));
  // `config` is moved from here on; later steps read state->config. Stretching needs it there too,
  // so the move precedes the registration.
  state->config = std::move(config);
  const auto registration = state->Stretching({});
  const base::ByteSpan password = base::AsBytes(state->config.password);
  // Both sides of the OPAQUE registration run here in one go, with no network: request, response,
  // final record. The credential bytes must be those kept in state->credential_id, which the
  // handshake uses again.
  TW_ASSIGN_OR_RETURN(
      auto start, opaque::CreateRegistrationRequest(registration, password, base::SystemRandom()));
  TW_ASSIGN_OR_RETURN(auto response, opaque::CreateRegistrationResponse(registration, *state->setup,
                                                                        start.request, credential));
  TW_ASSIGN_OR_RETURN(auto finished,
                      opaque::FinalizeRegistrationRequest(
                          registration, password, start.blind, response, state->ServerIdentity(),
                          state->ClientIdentity(), base::SystemRandom()));
  state->record = finished.record;

  // The job gets a plain pointer: State owns the runner, and a shared_ptr held by its job would
  // keep State alive through itself.
  TW_RETURN_IF_ERROR(
      state->runner.Start([raw = state.get()](const base::Context&) { raw->io.run(); }));
  const Config& c = state->config;
  // Only a mobile endpoint is dialled by its locator, and by_route_handle turns that off; every
  // other type uses the route handle.
  const bool by_locator = c.endpoint_type == "mobile" && !c.by_route_handle;
  const cspproductadmission::Admission* admission =
      c.admission.LocalProduct().empty() ? nullptr : &c.admission;
  // The lambda may capture locals by reference because get() holds this function until the
  // coroutine has finished. It relies on the loop running on another thread.
  auto conn = asio::co_spawn(
                  state->io,
                  [&]() -> Task<base::Result<framedrelay::ConnectionPtr>> {
                    const base::Context ctx;
                    if (by_locator) {
                      co_return co_await framedrelay::DialEndpointWithProductAdmission(
                          ctx, c.relay, c.route_handle, offer.locator, 0, admission);
                    }
                    co_return co_await framedrelay::dial(ctx, c.relay, "endpoint", c.route_handle,
                                                         "", 0, {}, admission);
                  },
                  asio::use_future)
                  .get();
  if (!conn) {
    // Without this the loop would never run dry and its thread could not be joined when State
    // goes.
    state->guard.reset();
    return base::Fail(conn.error());
  }
  // Stored before Run is spawned, which uses it from its first step.
  state->conn = std::move(*conn);
  asio::co_spawn(
      state->io, [state]() -> Task<void> { co_await state->Run(); }, asio::detached);
  return std::unique_ptr<Endpoint>(new Endpoint(state));
}

Endpoint::~Endpoint() {
  // The close is posted so that the connection is used on the loop's thread. It is queued before
  // the guard goes; the other way round, an idle loop could return and never run it.
  asio::post(state_->io, [state = state_] {
    if (state->conn) state->conn->Close();
  });
  state_->guard.reset();
  (void)state_->runner.Stop(kWaitBound);
}

const std::string& Endpoint::RouteHandle() const { return state_->config.route_handle; }
int64_t Endpoint::ExpiresAtUnixMS() const { return state_->offer.expires_at_unix_ms; }

std::string Endpoint::DescriptorJSON() const {
  const Config& c = state_->config;
  DescriptorRecord d;
  d.endpoint_type = c.endpoint_type;
  d.endpoint_id = c.endpoint_id;
  d.computer_id = c.computer_id;
  d.session_id = c.session_id;
  d.relay_address = c.relay;
  d.route_handle = c.route_handle;
  d.route_mode = c.route_mode;
  const int64_t ms = state_->offer.expires_at_unix_ms;
  // Splits milliseconds into seconds and nanoseconds: 1700000000123 becomes 1700000000 and
  // 123000000.
  d.expires_at = base::FormatTimestamp(
      base::Timestamp{ms / 1000, static_cast<int32_t>(ms % 1000 * 1000000), 0});
  d.password_generation = c.password_generation;
  return jsonrecord::Write(d);
}

// Returns the descriptor's path first, then the password's. The password file ends in a newline
// that is not part of the password.
base::Result<std::pair<std::string, std::string>> Endpoint::WriteFiles(
    const std::string& dir) const {
  const std::string descriptor = DescriptorJSON();
  TW_ASSIGN_OR_RETURN(
      std::string descriptor_path,
      ownerfile::WriteExclusive(dir + "/descriptor.json", base::AsBytes(descriptor)));
  TW_ASSIGN_OR_RETURN(
      std::string password_path,
      ownerfile::WriteExclusive(dir + "/password", base::AsBytes(state_->config.password + "\n")));
  return std::pair{descriptor_path, password_path};
}

// Returns a copy, so it can be called again with the same result. A failed handshake yields its
// own error, which differs from the time-limit error.
base::Result<std::string> Endpoint::WaitComparisonCode() {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, kWaitBound, [&] { return state_->code.has_value(); })) {
    return base::Fail(ErrEndpointTimedOut);
  }
  return *state_->code;
}

base::Status Endpoint::WaitEnded() {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, kWaitBound, [&] { return state_->ended.has_value(); })) {
    return base::Fail(ErrEndpointTimedOut);
  }
  return *state_->ended;
}

bool Endpoint::WaitEndedOrDone(const base::Context& ctx) {
  // The callback takes the mutex before notifying; otherwise the wake could fall between the check
  // of ctx.Done() and the sleep and be lost. It is registered before this thread locks the same
  // mutex, so a callback run at once would not block on it.
  base::Subscription woken = ctx.OnDone([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended.has_value() || ctx.Done(); });
  // True also when the context was done at the same time: the end takes precedence.
  return state_->ended.has_value();
}

// Counts replies that were sealed, including one whose write then failed.
size_t Endpoint::Answered() {
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

}  // namespace linkendpoint
