/*
 * Gets two peers onto one TCP connection and then carries encrypted records over it. One end
 * listens, optionally parks a connection at a relay, offers its addresses as hints and accepts.
 * The other end reads those hints and tries the addresses in parallel. Both prove knowledge of the
 * transit key by exchanging fixed texts derived from it, and the accepting end picks the winner by
 * sending "go". The record layer uses one key and one nonce counter per direction, so records have
 * to be read in the order they were written.
 */
#include "stream-tools/wormhole/transit.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/host_port.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace wormhole {
namespace {

const base::Error& ErrRelayStatus = base::Sentinel("got non ok status from relay server");
const base::Error& ErrRelayHandshake = base::Sentinel("invalid transit relay handshake");
const base::Error& ErrSenderHandshake = base::Sentinel("invalid transit sender handshake");
const base::Error& ErrAcceptance = base::Sentinel("invalid transit acceptance");

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kGo = "go\n";
constexpr std::string_view kNevermind = "nevermind\n";

// The time taken does not tell how many leading bytes matched.
bool ConstantTimeMatch(base::ByteSpan got, std::string_view want) {
  return base::ConstantTimeEqual(got, base::AsBytes(want));
}

base::Status WriteText(TcpConn& conn, std::string_view text) {
  base::IoResult r = conn.Write(base::AsBytes(text));
  if (r.err) return base::Fail(*r.err);
  // A short count without an error is still a failure: the peer would wait for the rest of the
  // text.
  if (r.count != static_cast<int64_t>(text.size())) return base::Fail(ErrShortWrite);
  return base::Ok();
}

// Reads exactly `n` bytes and says whether they are `want`.
base::Result<bool> ReadAndMatch(TcpConn& conn, std::string_view want) {
  // Exactly the expected length is taken, so whatever follows stays in the socket for the next
  // step. A "nevermind\n" read against "go\n" takes "nev" and gives false; only a failed read
  // gives an error.
  base::Bytes got(want.size());
  TW_RETURN_IF_ERROR(conn.ReadFull(got));
  return ConstantTimeMatch(got, want);
}

// One connection hint, as it is offered and as a peer's is read. Every member of a peer's hint is
// a hint too: one of another type counts as absent. The priority is written as the standard
// peers write it (0 for a hint of its own, 2.0 for a relay's address) and never read; the relay's
// addresses are hints of their own, without a list.
struct Hint {
  std::string hostname;
  int64_t port = 0;
  jsonrecord::Raw priority;
  std::string type;
  std::optional<std::vector<jsonrecord::Raw>> hints;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("hostname", &Hint::hostname),
      jsonrecord::Member("port", &Hint::port),
      jsonrecord::Member("priority", &Hint::priority),
      jsonrecord::Member("type", &Hint::type),
      jsonrecord::Member("hints", &Hint::hints, jsonrecord::kOmitEmpty),
  };
};

struct Ability {
  std::string type;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("type", &Ability::type)};
};

// A hint list is read element by element: an element that is no hint is passed over.
struct TransitMessage {
  std::vector<Ability> abilities_v1;
  std::vector<jsonrecord::Raw> hints_v1;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("abilities-v1", &TransitMessage::abilities_v1),
      jsonrecord::Member("hints-v1", &TransitMessage::hints_v1),
  };
};

constexpr std::string_view kDirectTcp = "direct-tcp-v1";
constexpr std::string_view kRelay = "relay-v1";

std::optional<Hint> ReadHint(const jsonrecord::Raw& value) {
  Hint hint;
  if (!jsonrecord::Read(value.text, hint, jsonrecord::Policy::kBestEffort)) return std::nullopt;
  return hint;
}

std::string Candidate(const Hint& hint) {
  std::string host = hint.hostname;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 4000
  // becomes "[::1]:4000".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(hint.port);
}

}  // namespace

// The two ends derive their texts with different purposes, so a text sent straight back never
// matches what is expected from the other end.
std::string senderHandshakeHeader(const Key& transit_key) {
  return "transit sender " + base::HexEncode(DeriveKey(transit_key, "transit_sender")) +
         " ready\n\n";
}

std::string receiverHandshakeHeader(const Key& transit_key) {
  return "transit receiver " + base::HexEncode(DeriveKey(transit_key, "transit_receiver")) +
         " ready\n\n";
}

// The token depends on the transit key alone, so both peers present the same one; the side is what
// tells them apart.
std::string relayHandshakeHeader(const Key& transit_key, const std::string& side) {
  return "please relay " + base::HexEncode(DeriveKey(transit_key, "transit_relay_token")) +
         " for side " + side + "\n";
}

// The peer must pass the same two purposes swapped, or neither end can open the other's records.
transportCryptor::transportCryptor(TcpConnPtr conn, const Key& transit_key,
                                   std::string_view read_purpose, std::string_view write_purpose)
    : conn_(std::move(conn)),
      readKey_(DeriveKey(transit_key, read_purpose)),
      writeKey_(DeriveKey(transit_key, write_purpose)) {}

// A record is a 4-byte big-endian length, a 24-byte nonce and the box, and the length counts the
// last two. Ten bytes of plaintext give 24 + 10 + 16 = 50, so 54 bytes are written. Nothing here
// locks, so writes must not overlap.
base::Status transportCryptor::writeRecord(base::ByteSpan plaintext) {
  // Aborts before the counter can wrap, because secretbox must never see one nonce twice under the
  // same key.
  if (nextWriteNonce_ == UINT64_MAX) {
    fprintf(stderr, "Nonce exhaustion\n");
    std::abort();
  }
  uint8_t nonce[24] = {};
  // The counter fills the last 8 bytes, big-endian: 258 sets nonce[22] to 1 and nonce[23] to 2.
  for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<uint8_t>(nextWriteNonce_ >> (8 * i));
  // Advanced before the write, so a failed write does not free its nonce for another record.
  ++nextWriteNonce_;
  uint64_t length = 24 + plaintext.size() + crypto_secretbox_MACBYTES;
  if (length > UINT32_MAX) {
    fprintf(stderr, "writeRecord too large: %llu\n", static_cast<unsigned long long>(length));
    std::abort();
  }
  base::Bytes out(4 + length);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  std::memcpy(out.data() + 4, nonce, 24);
  crypto_secretbox_easy(out.data() + 28, plaintext.data(), plaintext.size(), nonce,
                        writeKey_.data());
  base::IoResult r = conn_->Write(out);
  if (r.err) return base::Fail(*r.err);
  if (r.count != static_cast<int64_t>(out.size())) return base::Fail(ErrShortWrite);
  return base::Ok();
}

base::Result<base::Bytes> transportCryptor::readRecord() {
  // Errors stick: after a failed or partial read the position within the stream is unknown, so
  // every later call returns the first error.
  if (err_) return base::Fail(*err_);
  auto fail = [&](base::Error err) -> base::Result<base::Bytes> {
    err_ = err;
    return base::Fail(std::move(err));
  };
  if (auto st = conn_->ReadFull(prefixBuf_); !st) return fail(st.error());
  uint32_t length = (uint32_t{prefixBuf_[0]} << 24) | (uint32_t{prefixBuf_[1]} << 16) |
                    (uint32_t{prefixBuf_[2]} << 8) | prefixBuf_[3];
  // Checked before the buffer is allocated, so the peer's length cannot ask for more than the
  // limit. The subtraction of 24 below relies on the minimum being at least 24.
  if (length < kMinRecordLength || length > kMaxRecordLength) return fail(ErrInvalidRecord);
  // The nonce must be exactly the next one expected. A repeated, dropped or reordered record fails
  // here, before its box is read.
  if (std::memcmp(prefixBuf_ + 4, nextReadNonce_, 24) != 0) return fail(ErrOutOfOrderRecord);
  // Adds one to a 24-byte big-endian number: the loop carries on only while a byte wraps to zero,
  // so an ending of 00 ff becomes 01 00.
  for (int i = 23; i >= 0 && ++nextReadNonce_[i] == 0; --i) {
  }
  base::Bytes box(length - 24);
  if (auto st = conn_->ReadFull(box); !st) return fail(st.error());
  auto plain = SecretboxOpen(box, base::ByteSpan(prefixBuf_ + 4, 24), readKey_);
  if (!plain) return fail(plain.error());
  return std::move(*plain);
}

fileTransport::fileTransport(Key transit_key, std::string app_id, std::string relay_addr,
                             std::shared_ptr<continuous::Clock> clock)
    : relayAddr_(std::move(relay_addr)),
      transitKey_(transit_key),
      appID_(std::move(app_id)),
      clock_(clock ? std::move(clock) : continuous::SystemClock()) {}

fileTransport::~fileTransport() { CloseAll(); }

// The relay connection is held here only from listenRelay until acceptConnection takes it over;
// after that, the context given to acceptConnection controls it.
void fileTransport::CloseAll() {
  if (listener_) listener_->Close();
  if (relayConn_) relayConn_->Shutdown();
}

base::Status fileTransport::listen() {
  TW_ASSIGN_OR_RETURN(listener_, TcpListener::Listen(CurrentTransitPlatform().listen_host));
  return base::Ok();
}

base::Status fileTransport::listenRelay(const base::Context& ctx) {
  // An empty address means no relay is used, which is not an error.
  if (relayAddr_.empty()) return base::Ok();
  auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, kCandidateTimeout);
  auto conn = DialTcp(bounded, relayAddr_);
  if (!conn) {
    cancel();
    return base::Fail(conn.error());
  }
  {
    auto sub = (*conn)->CloseWhenDone(bounded);
    auto st = WriteText(**conn, relayHandshakeHeader(transitKey_, RandHex(8)));
    // The watch is dropped before cancel(), because cancelling would otherwise close the
    // connection that is about to be kept.
    sub.Reset();
    cancel();
    if (!st) {
      (*conn)->Shutdown();
      return base::Fail(st.error());
    }
    // The time limit may have struck just after the write succeeded, leaving a connection that is
    // already shut.
    if ((*conn)->IsShutdown()) return base::Fail(bounded.Err().value_or(ErrConnClosed));
  }
  relayConn_ = std::move(*conn);
  return base::Ok();
}

base::Result<Json> fileTransport::makeTransitMsg(bool with_hints) const {
  TransitMessage msg{.abilities_v1 = {{std::string(kDirectTcp)}, {std::string(kRelay)}}};
  const jsonrecord::Raw own_priority{"0"};
  // The hints follow the current state, so listen and listenRelay must come before this call.
  // acceptConnection gives up both the listener and the relay connection, and later messages carry
  // no hints.
  if (with_hints && listener_) {
    int64_t port = listener_->Port();
    auto lister = CurrentTransitPlatform().local_addresses;
    for (const std::string& addr : lister ? lister() : std::vector<std::string>{}) {
      const Hint hint{.hostname = addr,
                      .port = port,
                      .priority = own_priority,
                      .type = std::string(kDirectTcp),
                      .hints = std::vector<jsonrecord::Raw>{}};
      msg.hints_v1.push_back({jsonrecord::Write(hint)});
    }
  }
  if (with_hints && relayConn_) {
    TW_ASSIGN_OR_RETURN(base::HostPort relay, base::SplitHostPort(relayAddr_));
    const Hint inner{.hostname = relay.host,
                     .port = int64_t{relay.port},
                     .priority = {"2.0"},
                     .type = std::string(kDirectTcp)};
    // The outer hint has no host of its own; the address to dial is in the inner one.
    const Hint hint{.priority = own_priority,
                    .type = std::string(kRelay),
                    .hints = std::vector<jsonrecord::Raw>{{jsonrecord::Write(inner)}}};
    msg.hints_v1.push_back({jsonrecord::Write(hint)});
  }
  return jsonrecord::ToTree(msg);
}

// Runs the handshake on each incoming connection, and on the relay's if there is one, in threads
// of their own, and returns the first to finish. The wait ends with a winner, an accept error or
// the context. Then the open handshakes are shut, the listener is closed and all threads are
// joined. Only after that does the winner get its "go", so the peer sees it on one connection at
// most.
base::Result<TcpConnPtr> fileTransport::acceptConnection(const base::Context& ctx) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool cancel = false;
    TcpConnPtr winner;
    std::optional<base::Error> accept_err;
    // Raw pointers, so that the waiting thread can shut handshakes that are blocked in a read.
    // Each is removed under the mutex before its connection is freed.
    std::set<TcpConn*> in_handshake;
    std::vector<std::thread> threads;
  };
  auto shared = std::make_shared<Shared>();
  const std::string sender_hs = senderHandshakeHeader(transitKey_);
  const std::string receiver_hs = receiverHandshakeHeader(transitKey_);

  auto handle = [shared, sender_hs, receiver_hs](TcpConnPtr conn) {
    {
      std::lock_guard lock(shared->mu);
      // Checked under the same lock as the insert: a connection is either turned away here or
      // found in the set by the canceller.
      if (shared->cancel) return;
      shared->in_handshake.insert(conn.get());
    }
    bool ok = false;
    if (WriteText(*conn, sender_hs)) {
      auto match = ReadAndMatch(*conn, receiver_hs);
      ok = match && *match;
    }
    std::unique_lock lock(shared->mu);
    // Taken out before the winner is set, so the final shutdown loop cannot hit the winning
    // connection.
    shared->in_handshake.erase(conn.get());
    if (!ok) return;
    if (!shared->cancel && !shared->winner) {
      shared->winner = std::move(conn);
      shared->cv.notify_all();
      return;
    }
    // The network write happens without the mutex, so a slow peer cannot hold up the others.
    lock.unlock();
    // Another connection won; this one is told so.
    (void)WriteText(*conn, kNevermind);
    conn->Shutdown();
  };

  TcpListener* listener = listener_.get();
  TcpConnPtr relay = std::move(relayConn_);
  TcpConn* relay_raw = relay.get();
  {
    std::lock_guard lock(shared->mu);
    if (relay) {
      // Registered at once, because the wait for "ok\n" can last until the other peer reaches the
      // relay, and a shutdown has to be able to end it.
      shared->in_handshake.insert(relay_raw);
      shared->threads.emplace_back([shared, handle, relay = std::move(relay)]() mutable {
        auto ok = ReadAndMatch(*relay, kOk);
        {
          std::lock_guard lock(shared->mu);
          shared->in_handshake.erase(relay.get());
        }
        if (!ok || !*ok) {
          relay->Shutdown();  // ErrRelayStatus: the relay path is dropped, direct may still win
          return;
        }
        // The connection is in no set for a moment here; if the cancel falls into that gap, handle
        // sees the flag and drops it.
        handle(std::move(relay));
      });
    }
    if (listener) {
      shared->threads.emplace_back([shared, handle, listener] {
        for (;;) {
          auto conn = listener->Accept();
          if (!conn) {
            std::lock_guard lock(shared->mu);
            // A closed listener is the normal end of this loop. Any other accept error ends the
            // whole wait, even with a relay handshake still under way.
            if (!shared->cancel && !base::Is(conn.error(), ErrConnClosed)) {
              shared->accept_err = conn.error();
              shared->cv.notify_all();
            }
            return;
          }
          std::lock_guard lock(shared->mu);
          // No thread is added once cancel is set, so the join loop below can end.
          if (shared->cancel) return;
          shared->threads.emplace_back(handle, std::move(*conn));
        }
      });
    }
  }
  (void)relay_raw;

  base::Result<TcpConnPtr> result = base::Fail(ErrConnClosed);
  {
    auto sub = ctx.OnDone([shared] {
      // Taking the mutex first keeps the wake-up from falling between the waiter's check and its
      // sleep.
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->winner || shared->accept_err || ctx.Done(); });
    shared->cancel = true;
    for (TcpConn* conn : shared->in_handshake) conn->Shutdown();
    // A finished handshake counts even if an error or the context's end arrived at the same time.
    if (shared->winner) {
      result = std::move(shared->winner);
    } else if (shared->accept_err) {
      result = base::Fail(*shared->accept_err);
    } else {
      result = base::Fail(*ctx.Err());
    }
  }
  // Wakes the accepter out of Accept; without this the join below would hang.
  if (listener) listener->Close();
  // Every task the accepter started ends now: handshakes were shut, the listener closed.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(shared->mu);
      if (shared->threads.empty()) break;
      // Taken out under the lock but joined without it, since the thread may need the same mutex
      // to finish.
      t = std::move(shared->threads.back());
      shared->threads.pop_back();
    }
    t.join();
  }
  // The accepter used this listener through a raw pointer, so it is destroyed only after the
  // joins.
  listener_.reset();
  if (result && *result) {
    if (auto st = WriteText(**result, kGo); !st) return base::Fail(st.error());
  }
  return result;
}

// Lists the peer's addresses in the order offered, without duplicates and up to kMaxCandidates.
// Unreadable hints are passed over, so bad input gives a shorter or empty list, never an error.
std::vector<std::string> fileTransport::Candidates(const Json& peer_transit, bool relay) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const Hint& hint) {
    if (out.size() >= kMaxCandidates) return;
    std::string c = Candidate(hint);
    if (seen.insert(c).second) out.push_back(c);
  };
  TransitMessage peer;
  (void)jsonrecord::ReadTree(peer_transit, peer, jsonrecord::Policy::kBestEffort);
  for (const jsonrecord::Raw& value : peer.hints_v1) {
    const std::optional<Hint> hint = ReadHint(value);
    if (!hint) continue;
    if (!relay && hint->type == kDirectTcp) add(*hint);
    if (relay && hint->type == kRelay && hint->hints) {
      for (const jsonrecord::Raw& address : *hint->hints) {
        const std::optional<Hint> direct = ReadHint(address);
        if (direct && direct->type == kDirectTcp) add(*direct);
      }
    }
  }
  return out;
}

base::Result<TcpConnPtr> fileTransport::connectDirect(const base::Context& ctx,
                                                      const Json& peer_transit) {
  return connectCandidates(ctx, Candidates(peer_transit, false), false);
}

base::Result<TcpConnPtr> fileTransport::connectViaRelay(const base::Context& ctx,
                                                        const Json& peer_transit) {
  return connectCandidates(ctx, Candidates(peer_transit, true), true);
}

// The counterpart of the handshake in acceptConnection: it reads the sender's text, answers with
// the receiver's and waits for "go". Any failure gives nullopt, since another candidate may still
// succeed.
std::optional<TcpConnPtr> fileTransport::connectCandidate(const base::Context& ctx,
                                                          const std::string& addr, bool relay) {
  auto conn = DialTcp(ctx, addr);
  if (!conn) return std::nullopt;
  TcpConn& c = **conn;
  auto step = [&]() -> base::Status {
    if (relay) {
      TW_RETURN_IF_ERROR(WriteText(c, relayHandshakeHeader(transitKey_, RandHex(8))));
      TW_ASSIGN_OR_RETURN(bool ok, ReadAndMatch(c, kOk));
      if (!ok) return base::Fail(ErrRelayHandshake);
    }
    TW_ASSIGN_OR_RETURN(bool sender_ok, ReadAndMatch(c, senderHandshakeHeader(transitKey_)));
    if (!sender_ok) return base::Fail(ErrSenderHandshake);
    TW_RETURN_IF_ERROR(WriteText(c, receiverHandshakeHeader(transitKey_)));
    // The accepting end may have chosen another connection; its "nevermind" does not match, and
    // this candidate is dropped.
    TW_ASSIGN_OR_RETURN(bool go, ReadAndMatch(c, kGo));
    if (!go) return base::Fail(ErrAcceptance);
    return base::Ok();
  };
  base::Status st;
  {
    // The watch covers only the handshake. Once the block ends, a later cancel of the context no
    // longer closes a connection that succeeded.
    auto sub = c.CloseWhenDone(ctx);
    st = step();
  }
  if (!st || ctx.Done() || c.IsShutdown()) {
    c.Shutdown();
    return std::nullopt;
  }
  return std::move(*conn);
}

// Tries all candidates at once, one thread each, and keeps the first to succeed. If none does
// within the time limit, the result is a null connection and not an error, so callers must check
// the pointer. An empty list gives that at once, as 0 finished equals 0 threads.
base::Result<TcpConnPtr> fileTransport::connectCandidates(
    const base::Context& ctx, const std::vector<std::string>& candidates, bool relay) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TcpConnPtr> results;
    size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto [child, cancel] = continuous::WithTimeout(*clock_, ctx, kCandidateTimeout);
  std::vector<std::thread> threads;
  for (const std::string& addr : candidates) {
    threads.emplace_back([this, shared, child = child, addr, relay] {
      auto conn = connectCandidate(child, addr, relay);
      std::lock_guard lock(shared->mu);
      // Failures count too, so the wait can end before the time limit once every candidate has
      // given up.
      ++shared->finished;
      if (conn) shared->results.push_back(std::move(*conn));
      shared->cv.notify_all();
    });
  }
  TcpConnPtr winner;
  {
    auto sub = child.OnDone([shared] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] {
      return !shared->results.empty() || child.Done() || shared->finished == threads.size();
    });
    if (!shared->results.empty()) {
      // Only the first result is taken; others that finished by now stay in the list and are shut
      // below.
      winner = std::move(shared->results.front());
      shared->results.erase(shared->results.begin());
    }
  }
  // Stops the remaining dials and handshakes, so the joins need not wait out the time limit. The
  // winner is unaffected, because its watch has already ended.
  cancel();
  for (auto& t : threads) t.join();
  // Candidates that succeeded after the choice was made. All threads are joined, so the list is
  // read without the lock.
  for (auto& late : shared->results) late->Shutdown();
  // This asks the caller's context, not the bounded child: the own time limit is no error, but a
  // caller who has given up gets one, even if a winner exists.
  if (auto err = ctx.Err()) {
    if (winner) winner->Shutdown();
    return base::Fail(*err);
  }
  return winner;
}

}  // namespace wormhole
