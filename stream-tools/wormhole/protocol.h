#ifndef STREAM_TOOLS_WORMHOLE_PROTOCOL_H_
#define STREAM_TOOLS_WORMHOLE_PROTOCOL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "stream-tools/wormhole/keys.h"
#include "stream-tools/wormhole/rendezvous.h"
#include "stream-tools/wormhole/spake2.h"

namespace wormhole {

using Json = jsonrecord::Tree;

inline const base::Error& ErrSharedKeyMissing = base::Sentinel("shared key not established yet");
inline const base::Error& ErrVerifierRejected =
    base::Sentinel("sender rejected verification check, abandoned transfer");
inline const base::Error& ErrCollectorClosed = base::Sentinel("msgCollector closed");
inline const base::Error& ErrCollectPending =
    base::Sentinel("there is already a pending collect request for this type");

enum collectType : int { Offer = 1, Transit = 2, Answer = 3 };
std::string CollectTypeName(int kind);

// An application message: exactly one member set. Each holds the member's JSON value as it came,
// so that the collector can sort a message by the members present whatever their types.
struct AppMessage {
  jsonrecord::Raw offer;
  jsonrecord::Raw transit;
  jsonrecord::Raw answer;
  jsonrecord::Raw error;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("offer", &AppMessage::offer, jsonrecord::kOmitEmpty),
      jsonrecord::Member("transit", &AppMessage::transit, jsonrecord::kOmitEmpty),
      jsonrecord::Member("answer", &AppMessage::answer, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &AppMessage::error, jsonrecord::kOmitEmpty),
  };

  static AppMessage Of(const Json& message);
  // The message that ends a transfer with `text`.
  static AppMessage Error(std::string_view text);
};

// A member's value as text: a string as it stands, any other value as its JSON.
std::string ValueText(const jsonrecord::Raw& value);

std::string jsonHexMarshal(std::string_view text);
base::Result<Json> jsonHexUnmarshal(const std::string& text);

base::Status sendEncryptedMessage(const base::Context& ctx, rendezvous::Client& rc,
                                  std::string_view plaintext, base::ByteSpan shared_key,
                                  const std::string& side, const std::string& phase);
base::Result<Json> openAndUnmarshal(const std::string& side, const std::string& phase,
                                    const std::string& body, base::ByteSpan shared_key);

// Sorts the peer's application messages by kind for the send and receive flows: at most one
// stored message and one waiting request per kind; a peer "error" ends it with "TransferError".
class msgCollector {
 public:
  msgCollector(std::shared_ptr<rendezvous::MailboxEvents> events, Key shared_key);
  ~msgCollector();
  msgCollector(const msgCollector&) = delete;
  msgCollector& operator=(const msgCollector&) = delete;

  // The next message of `kind` (the whole application message).
  base::Result<Json> waitFor(const base::Context& ctx, int kind);
  void close();
  void closeWithErr(base::Error err);

 private:
  void Run();
  void EndWith(std::optional<base::Error> err);

  std::shared_ptr<rendezvous::MailboxEvents> events_;
  Key shared_key_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Json> stored_[4];
  std::optional<Json> handed_[4];  // given to the request that was waiting
  bool waiting_[4] = {};
  bool closed_ = false;
  std::optional<base::Error> done_err_;
  std::thread thread_;
};

// One end's conversation over an open mailbox: SPAKE2, version exchange, verifier, numbered
// application phases, collector.
class clientProtocol {
 public:
  clientProtocol(rendezvous::Client& rc, std::shared_ptr<rendezvous::MailboxEvents> events,
                 std::string side_id, std::string app_id);

  base::Status WritePake(const base::Context& ctx, const std::string& code);
  base::Status ReadPake(const base::Context& ctx);
  base::Status WriteVersion(const base::Context& ctx);
  base::Status ReadVersion(const base::Context& ctx);
  base::Status WriteAppData(const base::Context& ctx, const AppMessage& message);
  base::Result<std::unique_ptr<msgCollector>> Collect(std::initializer_list<int> kinds);
  // The verifier check: the callback sees the 64 hex digits; a no sends and returns
  // ErrVerifierRejected.
  base::Status CheckVerifier(const base::Context& ctx,
                             const std::function<bool(const std::string&)>& ok);

  bool HasKey() const { return have_key_; }
  const Key& SharedKey() const { return sharedKey_; }
  const std::string& AppID() const { return appID_; }

 private:
  base::Result<rendezvous::MailboxEvent> NextEvent(const base::Context& ctx,
                                                   const std::string& phase);
  Key sharedKey_;
  bool have_key_ = false;
  uint64_t phaseCounter_ = 0;
  std::shared_ptr<rendezvous::MailboxEvents> ch_;
  rendezvous::Client& rc_;
  std::optional<Spake2Symmetric> spake_;
  std::string sideID_;
  std::string appID_;
};

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_PROTOCOL_H_
