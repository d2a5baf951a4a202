#ifndef STREAM_TOOLS_WORMHOLE_RENDEZVOUS_H_
#define STREAM_TOOLS_WORMHOLE_RENDEZVOUS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace wormhole::rendezvous {

using Json = jsonrecord::Tree;

inline const base::Error& ErrRendezvousClosed =
    base::Sentinel("Close called on non-open rendezvous connection");

// The client's own name and version in "bind"; the standard peers only log them.
inline constexpr const char* kAgentName = "tarnwick";
inline constexpr const char* kAgentVersion = "1.0";
inline constexpr size_t kMaxServerMessage = 32768;

enum clientState : uint32_t { Pending = 0, Open = 1, Error = 2, Closed = 3 };
std::string ClientStateName(uint32_t state);

struct MailboxEvent {
  std::string Error;
  std::string Side;
  std::string Phase;
  std::string Body;

  // As a server's "message" carries it; the error is the client's own.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("side", &MailboxEvent::Side),
      jsonrecord::Member("phase", &MailboxEvent::Phase),
      jsonrecord::Member("body", &MailboxEvent::Body),
  };
};

// A request to the server, members in the order the standard clients write them: the "type",
// the fresh "id", then what the type carries.
struct Request {
  std::string type;
  std::string id;
  std::optional<std::string> side;
  std::optional<std::string> appid;
  std::optional<std::vector<std::string>> client_version;
  std::optional<std::string> nameplate;
  std::optional<std::string> mailbox;
  std::optional<std::string> phase;
  std::optional<std::string> body;
  std::optional<std::string> mood;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &Request::type),
      jsonrecord::Member("id", &Request::id),
      jsonrecord::Member("side", &Request::side, jsonrecord::kOmitEmpty),
      jsonrecord::Member("appid", &Request::appid, jsonrecord::kOmitEmpty),
      jsonrecord::Member("client_version", &Request::client_version, jsonrecord::kOmitEmpty),
      jsonrecord::Member("nameplate", &Request::nameplate, jsonrecord::kOmitEmpty),
      jsonrecord::Member("mailbox", &Request::mailbox, jsonrecord::kOmitEmpty),
      jsonrecord::Member("phase", &Request::phase, jsonrecord::kOmitEmpty),
      jsonrecord::Member("body", &Request::body, jsonrecord::kOmitEmpty),
      jsonrecord::Member("mood", &Request::mood, jsonrecord::kOmitEmpty),
  };
};

struct ConnectInfo {
  std::string MOTD;
  std::string CurrentCLIVersion;
};

// One server message as the reader files it: its type, the mailbox event of a "message", the
// text of an "error".
struct ServerMessage {
  std::string type;
  MailboxEvent event;
  std::string error;
};
base::Result<ServerMessage> ParseServerMessage(std::string_view text);

class Client;

// The peer's mailbox messages in arrival order, the own echoes left out; the first delivery
// releases the nameplate. It ends with the client's `Close`, its reader's failure, or the context
// given to `MsgChan`.
class MailboxEvents {
 public:
  base::Result<MailboxEvent> Next(const base::Context& ctx);

 private:
  friend class Client;
  MailboxEvents(Client* client, base::Context ctx) : client_(client), ctx_(std::move(ctx)) {}
  Client* client_;
  base::Context ctx_;
  size_t next_ = 0;
};

// One WebSocket connection to a Magic Wormhole mailbox server, for one transfer: bind, nameplate
// and mailbox, the peer's messages, close with a mood. Knows nothing of keys.
//
// Locks: `sendCmdMu_` (a whole request and its acknowledgement) is taken before `mu_`, never
// after; `mu_` is never held while waiting on the network.
class Client {
 public:
  // A null `clock` measures the close's bound on the system's continuous clock.
  Client(std::string url, std::string side_id, std::string app_id,
         std::shared_ptr<continuous::Clock> clock = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<ConnectInfo> Connect(const base::Context& ctx);
  base::Result<std::string> CreateMailbox(const base::Context& ctx);
  base::Status AttachMailbox(const base::Context& ctx, const std::string& nameplate);
  std::shared_ptr<MailboxEvents> MsgChan(const base::Context& ctx);
  // Writes `request` with a fresh "id" and waits for the acknowledgement that follows it.
  base::Status sendAndWait(const base::Context& ctx, Request request);
  base::Status Add(const base::Context& ctx, const std::string& phase, const std::string& body);
  base::Status Close(const base::Context& ctx, std::string mood);

  uint32_t State() const { return state_.load(); }
  const std::string& SideID() const { return side_id_; }

 private:
  friend class MailboxEvents;
  struct Io;
  struct pendingMsg {
    uint32_t id;
    std::string msgType;
    std::string raw;
  };

  // The oldest message of `type` as the server sent it.
  base::Result<Json> readMsg(const base::Context& ctx, const std::string& type);
  void Fail(const base::Error& err);
  void OnServerText(std::string text);
  void ReaderStopped(base::Error err);
  base::Status releaseNameplate(const base::Context& ctx);
  base::Status openMailbox(const base::Context& ctx, const std::string& mailbox);
  base::Result<std::string> claimNameplate(const base::Context& ctx, const std::string& nameplate);
  base::Status WriteText(const base::Context& ctx, std::string text);

  const std::string url_;
  const std::string side_id_;
  const std::string app_id_;
  const std::shared_ptr<continuous::Clock> clock_;
  std::unique_ptr<Io> io_;
  std::atomic<uint32_t> state_{Pending};
  std::atomic<uint32_t> pendingMsgIDCntr_{0};

  std::mutex sendCmdMu_;
  std::mutex mu_;  // pendingMsgMu
  std::condition_variable cv_;
  std::string mailboxID_;
  std::string nameplate_;
  std::vector<MailboxEvent> mailboxMsgs_;
  std::deque<pendingMsg> pendingMsgs_;
  std::optional<base::Error> err_;
  // A server "error" message or the reader's end: every wait ends with it.
  std::optional<base::Error> stop_err_;
  bool ws_open_ = false;
  base::Subscription reader_sub_;
};

}  // namespace wormhole::rendezvous

#endif  // STREAM_TOOLS_WORMHOLE_RENDEZVOUS_H_
