/*
 * Runs a real engine against a store held in memory and plays the client's part towards it. The
 * fixture encodes a fresh state into the store, builds the engine over it, and its helpers then
 * make a request, execute it and verify the signed response before decoding the result.
 * Registration chains two such rounds, as the claim signs the challenge from the first. Helpers
 * abort on a failed setup step, so tests see errors only from Execute and the store.
 */
#include "companion-e2ee/cspregistryv2/server/test_support.h"

#include <cstdlib>

#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/registry/registry_fixtures.h"

namespace cspregistryv2::testing {
namespace {

template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();  // a fixture that cannot build its own input is wrong
  return std::move(*result);
}

}  // namespace

FakeServiceClock::FakeServiceClock(uint64_t start_ms)
    : wall_(*continuous::WallTimeOfMS(start_ms)) {}

boost::asio::awaitable<base::Status> FakeServiceClock::WaitUntil(continuous::WallTime at) {
  {
    // The time is recorded before the failure check, so a wait told to fail still shows up in
    // waits(). The block ends the lock before the coroutine returns.
    std::lock_guard lock(mu_);
    waits_.push_back(at);
  }
  if (fail_waits_) co_return base::Fail("fake wait failed");
  // A release time already past leaves the clock alone, so waiting does not turn it back.
  if (wall_.Now() < at) wall_.Set(at);
  co_return base::Ok();
}

std::vector<continuous::WallTime> FakeServiceClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

base::Result<Store::Loaded> MemoryStore::Load() {
  std::lock_guard lock(mu_);
  // Version and bytes are copied under one lock, so they belong to the same write.
  return Loaded{version_, base::SecureBytes(encoded_.begin(), encoded_.end())};
}

base::Result<bool> MemoryStore::CompareAndSwap(uint64_t version, base::ByteSpan encoded) {
  // Sharing the guarded path means plain swaps are counted, and can be made to lose, in the same
  // way.
  return CompareAndSwapGuarded(version, encoded, [] { return true; });
}

base::Result<bool> MemoryStore::CompareAndSwapGuarded(uint64_t version, base::ByteSpan encoded,
                                                      const RunGuard& guard) {
  std::lock_guard lock(mu_);
  ++swaps_tried_;
  // A forced loss looks to the caller like a version conflict. It returns before the guard runs
  // and uses up one of the losses asked for.
  if (lose_ > 0) {
    --lose_;
    return false;
  }
  if (version != version_) return false;
  // The guard runs with the mutex held and must not call back into this store, which would lock it
  // twice. Its refusal is an error, unlike a lost swap, which is false.
  if (!guard()) return base::Fail(ErrCommitGuardRefused);
  encoded_ = base::ToBytes(encoded);
  ++version_;
  ++writes_;
  return true;
}

base::Bytes MemoryStore::encoded() const {
  std::lock_guard lock(mu_);
  return encoded_;
}

void MemoryStore::set(base::Bytes encoded) {
  std::lock_guard lock(mu_);
  encoded_ = std::move(encoded);
  // Raising the version makes a swap based on an earlier Load lose. The replacement is not counted
  // as a write.
  ++version_;
}

EngineFixture::EngineFixture(bool plain_store) {
  State state = Must(NewState({std::string(kRealm)}, 1));
  store = std::make_shared<MemoryStore>(Must(EncodeState(state)));
  EngineSettings settings;
  // The plain variant wraps the same MemoryStore, so `store` still shows the writes and swaps of
  // either kind.
  settings.storage =
      NewWholeStateStorage(plain_store ? std::shared_ptr<Store>(std::make_shared<PlainStore>(store))
                                       : std::shared_ptr<Store>(store));
  settings.audience = std::string(kAudience);
  settings.not_before = registry::FromUnixMS(1);
  settings.not_after = registry::FromUnixMS(kNowMS + 86400000);
  settings.authority =
      custody.NewAuthority(settings.audience, settings.not_before, settings.not_after);
  settings.public_key = base::ToBytes(custody.public_key());
  // The engine gets a pointer into the fixture. It is declared after `random` and so is destroyed
  // before it.
  settings.random = &random;
  settings.log = [](const std::string&) {};
  engine = Must(Engine::New(std::move(settings)));
}

base::Bytes EngineFixture::Request(std::string_view operation, base::ByteSpan payload,
                                   uint8_t id_byte) {
  ServiceRequest r = SampleRequest(operation);
  r.RequestID = Filled(32, id_byte);
  r.Payload = cspwire::ByteString(payload);
  return Must(EncodeRequest(r));
}

base::Bytes EngineFixture::ChallengeRequestBytes(std::string_view action,
                                                 const cspidentity::Binding& b, uint8_t id_byte) {
  ChallengeRequest asked{b.Realm, std::string(action), b.PublicID};
  return Request(kOpChallenge, Must(cspwire::MarshalExact(asked)), id_byte);
}

base::Result<base::Bytes> EngineFixture::Execute(base::ByteSpan raw, uint64_t now_ms) {
  return engine->executeSourceAdmittedMode(raw, {.receipt_ms = now_ms});
}

ServiceResponseBody EngineFixture::Verify(base::ByteSpan raw, base::ByteSpan response) const {
  // Parsing the request again lets the check tie the response to it, beyond checking the signature
  // with the custody key.
  ServiceRequest request = Must(ParseRequest(raw));
  cspwire::Envelope envelope;
  if (!cspwire::UnmarshalExact(response, envelope)) std::abort();
  return Must(verifyResponseWithRequest(envelope.Body, envelope.Signature, engine->key_id(),
                                        custody.public_key(), EncodeRequest, request));
}

IdentityChallenge EngineFixture::Challenge(std::string_view action, const cspidentity::Binding& b,
                                           uint8_t id_byte, uint64_t now_ms) {
  base::Bytes raw = ChallengeRequestBytes(action, b, id_byte);
  base::Bytes response = Must(Execute(raw, now_ms));
  ServiceResponseBody body = Verify(raw, response);
  IdentityChallenge challenge;
  // A verified response can still carry a refusal, so the status is checked before the result is
  // decoded.
  if (body.Status != kStatusOK || !cspwire::UnmarshalExact(body.Result, challenge)) std::abort();
  return challenge;
}

void EngineFixture::Register(const TestIdentity& identity, uint8_t id_byte) {
  IdentityChallenge challenge = Challenge(kActionRegister, identity.binding, id_byte);
  SignedClaim claim = Must(SignClaim(challenge, identity.binding, identity.key.secret_key));
  // The commit takes the next request ID: an `id_byte` of 1 uses 1 for the challenge and 2 for the
  // commit. Callers that need distinct IDs should leave two for each registration.
  base::Bytes raw = Request(kOpCommit, Must(cspwire::MarshalExact(claim)), id_byte + 1);
  base::Bytes response = Must(Execute(raw));
  if (Verify(raw, response).Status != kStatusOK) std::abort();
}

}  // namespace cspregistryv2::testing
