/*
 * Declares the pieces that take two peers from connection hints to an encrypted stream over TCP. A
 * fileTransport listens or dials, exchanges handshake lines derived from the transit key and ends
 * up with one TcpConnPtr; a transportCryptor then takes over such a connection and moves records
 * across it. Both ends must start from the same transit key, since the handshake lines and,
 * through separate purposes, the read and write keys come from it.
 */
#ifndef STREAM_TOOLS_WORMHOLE_TRANSIT_H_
#define STREAM_TOOLS_WORMHOLE_TRANSIT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "stream-tools/wormhole/keys.h"
#include "stream-tools/wormhole/net.h"
#include "stream-tools/wormhole/protocol.h"
#include "streaming-worker/continuous/clock.h"

namespace wormhole {

inline const base::Error& ErrInvalidRecord = base::Sentinel("invalid or oversized transit record");
inline const base::Error& ErrOutOfOrderRecord = base::Sentinel("received out-of-order record");
inline const base::Error& ErrShortWrite = base::Sentinel("short write");

// A 24-byte nonce plus the 16-byte secretbox tag around an empty plaintext makes 40; the 4 length
// bytes are not counted.
inline constexpr uint32_t kMinRecordLength = 40;
inline constexpr uint32_t kMaxRecordLength = 67108864;
inline constexpr size_t kMaxCandidates = 64;
inline constexpr auto kCandidateTimeout = std::chrono::seconds(5);

std::string senderHandshakeHeader(const Key& transit_key);
std::string receiverHandshakeHeader(const Key& transit_key);
std::string relayHandshakeHeader(const Key& transit_key, const std::string& side);

// The record layer of one transit connection: 4-byte length, 24-byte counter nonce, secretbox.
class transportCryptor {
 public:
  // The purposes select the key for each direction, so the peer must pass the same two swapped:
  // what one end writes under a purpose, the other reads under it.
  transportCryptor(TcpConnPtr conn, const Key& transit_key, std::string_view read_purpose,
                   std::string_view write_purpose);
  base::Result<base::Bytes> readRecord();
  base::Status writeRecord(base::ByteSpan plaintext);
  void Close() { conn_->Shutdown(); }
  TcpConn& Conn() { return *conn_; }

 private:
  TcpConnPtr conn_;
  uint8_t prefixBuf_[28] = {};
  uint8_t nextReadNonce_[24] = {};
  // The counter must not restart while writeKey_ stays in use, because secretbox loses its secrecy
  // when a nonce repeats under one key.
  uint64_t nextWriteNonce_ = 0;
  std::optional<base::Error> err_;
  Key readKey_;
  Key writeKey_;
};

// Listening, relay connection, hints, handshakes and the choice of one connection among many.
// The 5 s bounds of the relay and the candidates are measured on `clock` (the system's when
// null).
class fileTransport {
 public:
  fileTransport(Key transit_key, std::string app_id, std::string relay_addr,
                std::shared_ptr<continuous::Clock> clock = nullptr);
  ~fileTransport();

  base::Status listen();
  base::Status listenRelay(const base::Context& ctx);
  base::Result<Json> makeTransitMsg(bool with_hints) const;
  base::Result<TcpConnPtr> acceptConnection(const base::Context& ctx);
  // Success can hold a null pointer: no candidate completed the handshake, yet that is no error,
  // so callers test the pointer as well as the result.
  base::Result<TcpConnPtr> connectDirect(const base::Context& ctx, const Json& peer_transit);
  base::Result<TcpConnPtr> connectViaRelay(const base::Context& ctx, const Json& peer_transit);

  bool HasListener() const { return listener_ != nullptr; }
  int ListenPort() const { return listener_ ? listener_->Port() : 0; }
  const Key& TransitKey() const { return transitKey_; }
  void CloseAll();

  // The candidates a hint list yields: distinct, at most 64, IPv6 in brackets.
  static std::vector<std::string> Candidates(const Json& peer_transit, bool relay);

 private:
  base::Result<TcpConnPtr> connectCandidates(const base::Context& ctx,
                                             const std::vector<std::string>& candidates,
                                             bool relay);
  std::optional<TcpConnPtr> connectCandidate(const base::Context& ctx, const std::string& addr,
                                             bool relay);

  std::unique_ptr<TcpListener> listener_;
  TcpConnPtr relayConn_;
  std::string relayAddr_;
  Key transitKey_;
  std::string appID_;
  std::shared_ptr<continuous::Clock> clock_;
};

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_TRANSIT_H_
