/*
 * Runs the client side of the key exchange over a mailbox and then sorts the peer's encrypted
 * application messages by kind. clientProtocol expects WritePake, then ReadPake, which sets the
 * shared key that the later steps require; the version exchange follows. Collect then hands the
 * same event stream to a msgCollector, whose thread decrypts messages and passes them to waitFor
 * callers. The thread and those callers share per-kind slots and a closed state, guarded by one
 * mutex and condition variable.
 */
#include "stream-tools/wormhole/protocol.h"

#include <map>

#include "base/encoding.h"

namespace wormhole {

std::string CollectTypeName(int kind) {
  switch (kind) {
    case Offer:
      return "Offer";
    case Transit:
      return "Transit";
    case Answer:
      return "Answer";
  }
  return "collectTypeUnkown<" + std::to_string(kind) + ">";
}

namespace {

struct Pake {
  // Optional, so that ReadPake can tell a missing member from an empty one.
  std::optional<std::string> pake_v1;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("pake_v1", &Pake::pake_v1)};
};

// No application versions of its own: the peers only look for the member.
struct Versions {
  std::map<std::string, std::string> app_versions;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("app_versions", &Versions::app_versions)};
};

}  // namespace

// The read result is dropped on purpose: a message with none of the known members set is one that
// msgCollector::Run skips.
AppMessage AppMessage::Of(const Json& message) {
  AppMessage kinds;
  (void)jsonrecord::ReadTree(message, kinds, jsonrecord::Policy::kKnownNames);
  return kinds;
}

AppMessage AppMessage::Error(std::string_view text) {
  // The member holds raw JSON, so the text is stored quoted and escaped; ValueText undoes this on
  // the receiving side.
  return AppMessage{.error = jsonrecord::Raw{jsonrecord::Encode(Json(std::string(text)))}};
}

// A JSON string yields its content, so "\"busy\"" becomes busy; a value that cannot be read as a
// string is returned as its raw JSON text.
std::string ValueText(const jsonrecord::Raw& value) {
  std::string text;
  base::Result<Json> tree = jsonrecord::ParseFirstValue(value.text);
  if (tree && jsonrecord::ReadValue(*tree, text, jsonrecord::Policy::kKnownNames)) return text;
  return value.text;
}

std::string jsonHexMarshal(std::string_view text) { return base::HexEncode(base::AsBytes(text)); }

base::Result<Json> jsonHexUnmarshal(const std::string& text) {
  auto raw = base::HexDecode(text);
  if (!raw)
    return base::Fail("encoding/hex: invalid byte in " + std::to_string(text.size()) +
                      "-character body");
  // Json::parse throws on malformed input, and the peer controls this text, so the exception is
  // turned into an error result here.
  try {
    return Json::parse(base::AsText(*raw));
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
}

base::Status sendEncryptedMessage(const base::Context& ctx, rendezvous::Client& rc,
                                  std::string_view plaintext, base::ByteSpan shared_key,
                                  const std::string& side, const std::string& phase) {
  Key key = derivePhaseKey(shared_key, side, phase);
  base::Bytes sealed = EncryptData(base::AsBytes(plaintext), key);
  return rc.Add(ctx, phase, base::HexEncode(sealed));
}

// `side` and `phase` must be the ones the sender sealed under, since both enter the key. A body
// presented under another side or phase therefore fails to decrypt.
base::Result<Json> openAndUnmarshal(const std::string& side, const std::string& phase,
                                    const std::string& body, base::ByteSpan shared_key) {
  auto raw = base::HexDecode(body);
  if (!raw) return base::Fail("encoding/hex: invalid mailbox body");
  Key key = derivePhaseKey(shared_key, side, phase);
  TW_ASSIGN_OR_RETURN(base::Bytes plain, DecryptData(*raw, key));
  try {
    Json j = Json::parse(base::AsText(plain));
    if (!j.is_object()) return base::Fail("invalid JSON: application message is not an object");
    return j;
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
}

clientProtocol::clientProtocol(rendezvous::Client& rc,
                               std::shared_ptr<rendezvous::MailboxEvents> events,
                               std::string side_id, std::string app_id)
    : ch_(std::move(events)), rc_(rc), sideID_(std::move(side_id)), appID_(std::move(app_id)) {}

base::Status clientProtocol::WritePake(const base::Context& ctx, const std::string& code) {
  // The state must survive until ReadPake, which finishes the exchange with it. The app ID goes in
  // next to the code, so both peers need the same pair to reach the same key.
  spake_ = Spake2Symmetric::Start(base::AsBytes(code), base::AsBytes(appID_));
  const Pake pake{.pake_v1 = base::HexEncode(spake_->Outbound())};
  return rc_.Add(ctx, "pake", jsonHexMarshal(jsonrecord::Write(pake)));
}

// Takes exactly one event and insists on its phase, so the handshake is strictly ordered: a
// "version" event arriving while "pake" is awaited is consumed and reported as an error.
base::Result<rendezvous::MailboxEvent> clientProtocol::NextEvent(const base::Context& ctx,
                                                                 const std::string& phase) {
  TW_ASSIGN_OR_RETURN(rendezvous::MailboxEvent event, ch_->Next(ctx));
  if (!event.Error.empty()) return base::Fail(event.Error);
  if (event.Phase != phase) {
    return base::Fail("got unexpected phase while waiting for " + phase + ": " + event.Phase);
  }
  return event;
}

base::Status clientProtocol::ReadPake(const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(auto event, NextEvent(ctx, "pake"));
  TW_ASSIGN_OR_RETURN(Json message, jsonHexUnmarshal(event.Body));
  Pake pake;
  if (!jsonrecord::ReadTree(message, pake, jsonrecord::Policy::kKnownNames) || !pake.pake_v1) {
    return base::Fail("invalid pake message");
  }
  auto msg = base::HexDecode(*pake.pake_v1);
  if (!msg) return base::Fail("encoding/hex: invalid pake_v1");
  if (!spake_) return base::Fail(ErrSharedKeyMissing);
  TW_ASSIGN_OR_RETURN(sharedKey_, spake_->Finish(*msg));
  have_key_ = true;
  return base::Ok();
}

base::Status clientProtocol::WriteVersion(const base::Context& ctx) {
  if (!have_key_) return base::Fail(ErrSharedKeyMissing);
  return sendEncryptedMessage(ctx, rc_, jsonrecord::Write(Versions{}), sharedKey_, sideID_,
                              "version");
}

base::Status clientProtocol::ReadVersion(const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(auto event, NextEvent(ctx, "version"));
  if (!have_key_) return base::Fail(ErrSharedKeyMissing);
  // The content is discarded; what counts is that it decrypts, which shows that the peer derived
  // the same key.
  TW_RETURN_IF_ERROR(openAndUnmarshal(event.Side, event.Phase, event.Body, sharedKey_));
  return base::Ok();
}

base::Status clientProtocol::WriteAppData(const base::Context& ctx, const AppMessage& message) {
  if (!have_key_) return base::Fail(ErrSharedKeyMissing);
  // The counter advances even if sending fails, so this object does not use a phase, and the key
  // derived from it, for two messages. With the counter at 3, this message goes out as phase "3"
  // and the next as "4".
  std::string phase = std::to_string(phaseCounter_++);
  return sendEncryptedMessage(ctx, rc_, jsonrecord::Write(message), sharedKey_, sideID_, phase);
}

// Shows the verifier as 64 hex characters and lets `ok` decide. On refusal the peer is told first;
// if that send fails, its error is returned in place of ErrVerifierRejected.
base::Status clientProtocol::CheckVerifier(const base::Context& ctx,
                                           const std::function<bool(const std::string&)>& ok) {
  if (!have_key_) return base::Fail(ErrSharedKeyMissing);
  Key verifier = deriveVerifier(sharedKey_);
  if (ok(base::HexEncode(verifier))) return base::Ok();
  TW_RETURN_IF_ERROR(WriteAppData(ctx, AppMessage::Error(ErrVerifierRejected.Message())));
  return base::Fail(ErrVerifierRejected);
}

// The kinds are only validated; the collector gathers all three whatever is listed. Finish
// ReadVersion first, because the collector reads the same events and ends on a phase that is not a
// number.
base::Result<std::unique_ptr<msgCollector>> clientProtocol::Collect(
    std::initializer_list<int> kinds) {
  for (int kind : kinds) {
    if (kind < Offer || kind > Answer) {
      std::string list = "[";
      for (int k : kinds) list += (list.size() > 1 ? " " : "") + std::to_string(k);
      return base::Fail("unknown collect msg type " + list + "]");
    }
  }
  if (!have_key_) return base::Fail(ErrSharedKeyMissing);
  return std::make_unique<msgCollector>(ch_, sharedKey_);
}

msgCollector::msgCollector(std::shared_ptr<rendezvous::MailboxEvents> events, Key shared_key)
    : events_(std::move(events)), shared_key_(shared_key) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, because Run uses the context and the other members at once.
  thread_ = std::thread([this] { Run(); });
}

// close cancels the context that Run waits on, and the join keeps the members alive until the
// thread has left them.
msgCollector::~msgCollector() {
  close();
  thread_.join();
}

// The first end wins and later reasons are dropped. Stored messages are left in place, so waitFor
// can still deliver them after the end.
void msgCollector::EndWith(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  done_err_ = std::move(err);
  cv_.notify_all();
}

void msgCollector::close() {
  // Recorded before the cancel, so the error Run sees from the cancelled wait cannot become the
  // reason.
  EndWith(std::nullopt);
  cancel_();
}

void msgCollector::closeWithErr(base::Error err) {
  EndWith(std::move(err));
  cancel_();
}

void msgCollector::Run() {
  for (;;) {
    auto event = events_->Next(ctx_);
    if (!event) {
      EndWith(ctx_.Done() ? std::nullopt : std::optional<base::Error>(event.error()));
      return;
    }
    if (!event->Error.empty()) {
      EndWith(base::Error(event->Error));
      return;
    }
    const std::string& phase = event->Phase;
    // Application phases are decimal digits only: "0" and "12" pass, while "" and "version" end
    // the collector.
    if (phase.empty() || phase.find_first_not_of("0123456789") != std::string::npos) {
      EndWith(base::Error("got unexpected phase: " + phase));
      return;
    }
    auto message = openAndUnmarshal(event->Side, phase, event->Body, shared_key_);
    if (!message) {
      EndWith(message.error());
      return;
    }
    int kind = 0;
    const AppMessage kinds = AppMessage::Of(*message);
    // If several members are set, the first in this order decides the kind, and `error` counts
    // only when the other three are empty.
    if (!kinds.offer.empty()) {
      kind = Offer;
    } else if (!kinds.transit.empty()) {
      kind = Transit;
    } else if (!kinds.answer.empty()) {
      kind = Answer;
    } else if (!kinds.error.empty()) {
      EndWith(base::Error("TransferError: " + ValueText(kinds.error)));
      return;
    } else {
      continue;
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A waiting caller gets the message through handed_; otherwise it is stored for a later
    // waitFor. A second message of a kind is an error only while the first has not been taken.
    if (waiting_[kind] && !handed_[kind]) {
      handed_[kind] = std::move(*message);
      waiting_[kind] = false;
    } else if (stored_[kind] || handed_[kind]) {
      closed_ = true;
      done_err_ = base::Error("got multiple messages of type " + CollectTypeName(kind));
    } else {
      stored_[kind] = std::move(*message);
    }
    cv_.notify_all();
  }
}

// Returns one message of `kind`, waiting if none is stored. Only one caller may wait per kind;
// another gets ErrCollectPending.
base::Result<Json> msgCollector::waitFor(const base::Context& ctx, int kind) {
  if (kind < Offer || kind > Answer)
    return base::Fail("unknown collect msg type " + std::to_string(kind));
  auto sub = ctx.OnDone([this] {
    // Taking mu_ before notifying keeps the wake-up from falling between a waiter's ctx.Err()
    // check and its wait, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (waiting_[kind]) return base::Fail(ErrCollectPending);
  // Looked at before closed_, so a message that arrived before the end is not lost.
  if (stored_[kind]) {
    Json out = std::move(*stored_[kind]);
    stored_[kind].reset();
    return out;
  }
  if (closed_) {
    // The exchange gives the reason to one caller; later ones get ErrCollectorClosed.
    if (done_err_) return base::Fail(*std::exchange(done_err_, std::nullopt));
    return base::Fail(ErrCollectorClosed);
  }
  waiting_[kind] = true;
  for (;;) {
    // Tested again after every wake-up, since notify_all also wakes callers for other kinds. A
    // handed message comes before closing and cancellation, because Run has already given it to
    // this caller.
    if (handed_[kind]) {
      Json out = std::move(*handed_[kind]);
      handed_[kind].reset();
      return out;
    }
    if (closed_) {
      waiting_[kind] = false;
      if (done_err_) return base::Fail(*std::exchange(done_err_, std::nullopt));
      return base::Fail(ErrCollectorClosed);
    }
    if (auto err = ctx.Err()) {
      // Cleared so that a later waitFor for this kind is not refused, and so that Run stores the
      // message instead of handing it to a caller who has left.
      waiting_[kind] = false;
      return base::Fail(*err);
    }
    cv_.wait(lock);
  }
}

}  // namespace wormhole
