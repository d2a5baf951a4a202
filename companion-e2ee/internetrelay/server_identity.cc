/*
 * Reads one length-prefixed request from a connection, runs the single registry operation it names
 * on a blocking worker, and writes back one padded response. The response starts out as
 * "unavailable" and turns "ok" only when an operation yields a result, so unreadable, malformed
 * and refused requests all take the same path to the timed reply. The start time taken on entry
 * anchors that reply, whatever the work in between cost. Shutdown, or a failure while timing or
 * encoding, ends the handler with no reply.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/random.h"
#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internetrelay/identity_registry.h"
#include "companion-e2ee/internetrelay/identity_timing.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// The public identity service behind "TW-RELAY/1 identity": one framed request, answered after a
// response time that does not depend on the answer, in a block of fixed size.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kIdentityRequestDomain = "TW public identity service request v1";
constexpr std::string_view kIdentityResponseDomain = "TW public identity service response v1";
constexpr size_t kMaxIdentityRequest = 16384;
constexpr size_t kIdentityBlock = 8192;
constexpr size_t kMaxJoinLookup = 4096;

}  // namespace

awaitable<void> Server::ServeIdentity(std::shared_ptr<Conn> conn) {
  const int64_t start = clock_->Now();
  cspidentity::ServiceResponse response;
  response.Domain = std::string(kIdentityResponseDomain);
  response.Version = 1;
  response.Status = "unavailable";

  // With neither registry configured the request is not read, yet the "unavailable" answer still
  // goes through the timing and padding below.
  if (config_.IdentityRegistry || config_.JoinIdentityRegistry) {
    uint8_t prefix[relaywire::kFrameLengthSize];
    std::optional<cspidentity::ServiceRequest> request;
    if (co_await conn->ReadFull(prefix)) {
      const uint32_t length = relaywire::FrameLength(prefix);
      // The length is checked before the buffer is allocated, so a peer can make the server
      // reserve at most 16384 bytes; 0 and 16385 are both refused.
      if (length >= 1 && length <= kMaxIdentityRequest) {
        base::SecureBytes body(length);
        cspidentity::ServiceRequest decoded;
        if (co_await conn->ReadFull(body) && cspwire::UnmarshalExact(body, decoded) &&
            decoded.Domain == kIdentityRequestDomain && decoded.Version == 1) {
          request = std::move(decoded);
        }
      }
    }
    if (request) {
      auto identity = config_.IdentityRegistry;
      auto join = config_.JoinIdentityRegistry;
      auto wall = wall_clock_;
      const auto retention = config_.IdentityRetention;
      // The lambda works on its own copy of the prefilled response and returns it, so the worker
      // never touches this coroutine's locals.
      response = co_await Blocking<cspidentity::ServiceResponse>(
          [identity, join, wall, retention, request = std::move(*request),
           response]() mutable -> cspidentity::ServiceResponse {
            const auto& r = request;
            // Each operation accepts only its own arguments: a "commit" that also carries a Realm
            // matches no branch and stays "unavailable".
            const bool no_challenge_args =
                r.Realm.text().empty() && r.Action.empty() && r.PublicID.value() == 0;
            const continuous::WallTime now = wall->Now();
            if (r.Operation == "commit" && identity && r.Claim && !r.Lookup &&
                r.JoinLookup.empty() && no_challenge_args) {
              if (auto b = identity->Commit(*r.Claim, now, retention)) response.Binding = *b;
            } else if (r.Operation == "lookup" && identity && r.Lookup && !r.Claim &&
                       r.JoinLookup.empty() && no_challenge_args) {
              if (auto b = identity->LookupWithProof(*r.Lookup, now)) response.Binding = *b;
            } else if (r.Operation == "challenge" && identity && !r.Claim && !r.Lookup &&
                       r.JoinLookup.empty()) {
              if (auto c = identity->Challenge(r.Realm, r.Action, r.PublicID, now)) {
                response.Challenge = *c;
              }
            } else if (r.Operation == "join_lookup" && join && !r.Claim && !r.Lookup &&
                       no_challenge_args && !r.JoinLookup.empty() &&
                       r.JoinLookup.size() <= kMaxJoinLookup) {
              auto answer = join->Resolve(r.JoinLookup, now);
              if (answer && !answer->empty() && answer->size() <= kMaxJoinLookup) {
                response.JoinLookup = cspwire::ByteString(*answer);
              }
            }
            if (response.Binding || response.Challenge || !response.JoinLookup.IsNull()) {
              response.Status = "ok";
            }
            return response;
          });
    }
  }

  base::Result<std::chrono::nanoseconds> wait;
  {
    // The lock covers the shared random source that the calculation is handed.
    std::lock_guard lock(identity_random_mu_);
    wait =
        IdentityResponseTime(std::chrono::nanoseconds(clock_->Now() - start),
                             config_.IdentityResponseDelay, config_.IdentityResponseBucket,
                             config_.IdentityResponseJitter, config_.IdentityResponseRandom.get());
  }
  if (!wait) co_return;
  auto due = Event::Create(executor());
  Alarm alarm(clock_, [due] { due->Fire(); });
  // The wait counts from start, not from now: with a wait of 300 ms and 120 ms already spent, the
  // alarm is due 180 ms later.
  alarm.Arm(start + wait->count());
  co_await (due->Wait() || done_->Wait());
  // Either event can end the wait, so shutdown is checked first and then that the alarm really
  // expired.
  if (done_->Fired() || !alarm.Expired()) co_return;

  auto encoded = cspwire::MarshalExact(response);
  if (!encoded || encoded->empty() || encoded->size() > kIdentityBlock) co_return;
  base::SecureBytes block(kIdentityBlock);
  std::copy(encoded->begin(), encoded->end(), block.begin());
  base::Wipe(*encoded);
  // Random bytes fill the rest of the block: a 300-byte encoding is followed by 7892 of them.
  if (!base::SystemRandom().Fill(base::MutableByteSpan(block).subspan(encoded->size()))) {
    co_return;
  }
  // The prefix holds the encoded size, not the block size, which tells the reader where the
  // padding begins.
  uint8_t length[relaywire::kFrameLengthSize];
  relaywire::PutFrameLength(static_cast<uint32_t>(encoded->size()), length);
  (void)co_await conn->Write(length, block);
}

}  // namespace internetrelay
