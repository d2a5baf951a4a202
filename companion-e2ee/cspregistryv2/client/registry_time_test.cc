/*
 * Tests time references on their own, through the Client and through PublicTimeClient, using fake
 * clocks and a local responder as the Registry. Tests and the responder's `before` hooks advance
 * the clocks by hand, so limits can be checked to the nanosecond. The continuous clock measures
 * age and round trip, while `registry_wall` is the Registry's own time, and some tests move the
 * two by different amounts. Outcomes are compared as strings, with Text for messages and KindOf
 * for the kind of a failed time query.
 */
#include "companion-e2ee/cspregistryv2/client/registry_time.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/public_time_client.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The hand-made answers repeat this value. It must not be all zero, because an attempt refuses
// such a request ID.
const base::Bytes kNonce(32, 0x4E);

// An error without a TimeReferenceError gets the prefix "plain: ", so an untyped error cannot
// satisfy a row that expects a kind.
std::string KindOf(const base::Error& err) {
  const auto* detail = base::As<TimeReferenceError>(err);
  return detail ? detail->Kind() : "plain: " + err.Message();
}
template <typename T>
std::string KindOf(const base::Result<T>& r) {
  return r ? "ok" : KindOf(r.error());
}

// A signed answer to `request`, signed over whatever the body holds (no signing-side checks), so
// that answers the Registry would never sign can be given to the client.
struct SignedAnswer {
  base::Bytes body;
  base::Bytes signature;
};
// The key ID and the request digest are computed correctly for `request`, so when an attempt
// refuses the answer the cause is the result, the status or the timing that the test chose.
SignedAnswer Sign(registry::TestKeyCustody& custody, const ServiceRequest& request,
                  uint64_t issued_ms, base::Bytes result, std::string status = "ok") {
  ServiceResponseBody body;
  body.Domain = std::string(kServiceResponseDomain);
  body.Version = kServiceVersion;
  body.Operation = request.Operation;
  body.Status = status;
  body.Audience = request.Audience;
  body.RegistryKeyID = cspwire::ByteString(
      *cspregistrytrust::RegistrySigningKeyID(request.Audience, custody.public_key()));
  body.RequestSHA256 = cspwire::ByteString(*RequestDigest(request));
  body.IssuedAtMS = issued_ms;
  body.ExpiresAtMS = issued_ms + 30000;
  body.Result = cspwire::ByteString(result);
  base::Bytes encoded = *cspwire::MarshalExact(body);
  std::string label(kServiceResponseDomain);
  // The copied string's length counts no terminator, so the zero byte of the label is added
  // explicitly.
  label.push_back('\0');
  base::Bytes signature = *custody.Callables().sign(base::AsBytes(label), encoded);
  return {encoded, signature};
}

// Makes attempts without going through the Client, so that a test chooses the `sent` reading
// itself. The attempt shares the world's clock: advancing it between Attempt and accept sets the
// round trip.
struct AttemptWorld : World {
  ServiceRequest request = *TimeQueryRequest(kAudience, kNonce);
  std::unique_ptr<TimeReferenceAttempt> Attempt(int64_t sent) {
    return std::make_unique<TimeReferenceAttempt>(
        request, *cspregistrytrust::RegistrySigningKeyID(kAudience, custody.public_key()),
        custody.public_key(), clock, sent);
  }
};

TEST(RegistryTimeTest, AcceptWithinThreeSecondsOnce) {
  AttemptWorld w;
  // This time is 5 s after kNowMS, so the registryAtReceipt check below proves that the reference
  // takes its time from the answer.
  const uint64_t t = kNowMS + 5000;
  SignedAnswer answer =
      Sign(w.custody, w.request, t, registry::TimeReferenceResultBytes(kNonce, t));
  for (auto [after, expected] :
       {std::pair<nanoseconds, const char*>{seconds(3), "ok"},
        {seconds(3) + nanoseconds(1), "Registry time reference freshness rejected"}}) {
    // Both passes use the same clock, so each one sets it back to 100 before making its attempt.
    w.clock->Set(100);
    auto attempt = w.Attempt(100);
    w.clock->Advance(after);
    auto reference = attempt->accept(answer.body, answer.signature);
    EXPECT_EQ(Text(reference), expected);
    if (reference) {
      EXPECT_EQ((*reference)->registryAtReceipt(), registry::FromUnixMS(t));
      // The uncertainty equals the round trip, here the longest one allowed.
      EXPECT_EQ((*reference)->uncertainty(), seconds(3));
    }
    // The second call fails alike after an accepted and after a refused first call, because the
    // attempt is marked consumed before the answer is looked at.
    EXPECT_EQ(Text(attempt->accept(answer.body, answer.signature)),
              "Registry time request already consumed");
  }
}

// The signatures here are good and the contents do not fit the query. The expected text shows
// where each answer stops: the three bad results fail inside verifyResponseWithRequest, whose
// failures are all reported as a signature error, while "unavailable" gets through it and stops at
// the status test.
TEST(RegistryTimeTest, AnswersThatDoNotBindToTheQuery) {
  const uint64_t t = kNowMS;
  base::Bytes other_nonce = kNonce;
  // The nonces differ by one bit in the last byte, so a comparison of only the leading bytes would
  // not notice.
  other_nonce[31] ^= 1;
  struct Row {
    std::string name;
    uint64_t issued;
    base::Bytes result;
    std::string status;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"TimeZero", t, registry::TimeReferenceResultBytes(kNonce, 0), "ok",
       "Registry time reference signature rejected"},
      {"TimeNotTheIssueTime", t, registry::TimeReferenceResultBytes(kNonce, t + 1), "ok",
       "Registry time reference signature rejected"},
      {"OtherNonce", t, registry::TimeReferenceResultBytes(other_nonce, t), "ok",
       "Registry time reference signature rejected"},
      {"Unavailable", t, {}, "unavailable", "Registry time reference binding rejected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptWorld w;
    SignedAnswer answer = Sign(w.custody, w.request, row.issued, row.result, row.status);
    // The attempt is sent at the current reading and accepted without an advance, so the round
    // trip is zero and freshness cannot be the reason for a refusal.
    EXPECT_EQ(Text(w.Attempt(*w.clock->Now())->accept(answer.body, answer.signature)),
              row.expected);
  }
}

TEST(RegistryTimeTest, BoundsForSixHundredSeconds) {
  auto clock = std::make_shared<continuous::FakeClock>(50);
  AuthenticatedTime reference(clock, 50, registry::FromUnixMS(kNowMS), seconds(2));
  auto at_start = reference.bounds();
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->lower, registry::FromUnixMS(kNowMS));
  EXPECT_EQ(at_start->upper, registry::FromUnixMS(kNowMS) + seconds(2));
  // The age is now exactly 600 s, which still passes because only a greater age expires.
  clock->Advance(seconds(600));
  auto at_end = reference.bounds();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->lower, registry::FromUnixMS(kNowMS) + seconds(600));
  EXPECT_EQ(at_end->upper - at_end->lower, seconds(2));  // it does not widen with age
  clock->Advance(nanoseconds(1));
  EXPECT_EQ(Text(reference.bounds()), "Registry time reference expired");
  // The same reference answers again under the longer limit, which shows that expiry did not
  // invalidate it.
  EXPECT_EQ(Text(reference.sampleBounds(kTimeResyncLife)), "ok");
  // The age becomes 600 s + 1 ns + 24 h - 600 s, which is 24 h + 1 ns and so 1 ns past the
  // resynchronisation limit.
  clock->Advance(hours(24) - seconds(600));
  EXPECT_EQ(Text(reference.sampleBounds(kTimeResyncLife)), "Registry time reference expired");
}

TEST(RegistryTimeTest, BackwardStepInvalidatesForGood) {
  World w;
  ASSERT_EQ(Text(w.Synchronize()), "ok");
  TimeReference reference = w.client->registryTimeReference();
  w.clock->Advance(seconds(1));
  // This call raises the high-water mark to the advanced reading. Without it the step back of 1 ns
  // would leave the clock above the receipt reading and go unnoticed.
  ASSERT_TRUE(reference->bounds());
  w.clock->StepBack(nanoseconds(1));
  EXPECT_EQ(Text(reference->bounds()),
            "Registry time reference expired or continuous clock unavailable");
  // The clock is now above the mark again, but the invalid state is never cleared.
  w.clock->Advance(seconds(5));
  EXPECT_EQ(Text(reference->bounds()),
            "Registry time reference expired or continuous clock unavailable");
  // The held reference would serve as the wall clock of the next synchronisation, so an invalid
  // one blocks that too.
  EXPECT_EQ(KindOf(w.Synchronize()), "freshness");
  EXPECT_EQ(w.client->wallNow(), continuous::WallTime());  // no fallback to the device clock
  EXPECT_EQ(KindOf(w.client->requestNow()), "freshness");
}

TEST(RegistryTimeTest, SynchronisationInstallsTheReference) {
  World w;
  w.registry_wall.Set(registry::FromUnixMS(kNowMS + 50000));  // the device clock is 50 s behind
  w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
    return registry::Reply{
        .result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS + 50000),
        .before = [&] { w.clock->Advance(seconds(2)); }};
  });
  ASSERT_EQ(Text(w.Synchronize()), "ok");
  const continuous::WallTime registry_time = registry::FromUnixMS(kNowMS + 50000);
  // With T = kNowMS + 50 s and an answer that took 2 s, the reference is [T, T + 2 s]. The checks
  // show wallNow giving the upper bound and requestNow the lower one.
  EXPECT_EQ(w.client->wallNow(), registry_time + seconds(2));
  EXPECT_EQ(*w.client->requestNow(), registry_time);
  auto prepared = w.client->prepare(kOpMediaTransport, MediaPayload());
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)->request().IssuedAtMS, kNowMS + 50000);  // the earliest Registry time

  w.responder->Handle(kOpMediaTransport, [&](const ServiceRequest&) {
    return registry::Reply{.result = base::Bytes{0xA0}};
  });
  ASSERT_EQ(Text(w.Execute(*prepared)), "ok");
  TimeReference response_time = (*prepared)->authenticatedResponseTime();
  ASSERT_TRUE(response_time);
  // The executed request carries a reference of its own, a different object from the one the
  // client holds.
  EXPECT_NE(response_time, w.client->registryTimeReference());
}

TEST(RegistryTimeTest, ResynchronisationWithinADayUsesTheOldUpperBound) {
  World w;
  ASSERT_EQ(Text(w.Synchronize()), "ok");
  TimeReference first = w.client->registryTimeReference();
  w.clock->Advance(hours(24));
  // Both clocks move by the same day, so the Registry's next answer agrees with the time projected
  // from the old reference.
  w.registry_wall.Advance(hours(24));
  EXPECT_EQ(Text(first->bounds()), "Registry time reference expired");
  // An expired reference gives no current time: wallNow returns the default WallTime and does not
  // turn to the device clock.
  EXPECT_EQ(w.client->wallNow(), continuous::WallTime());
  ASSERT_EQ(Text(w.Synchronize()), "ok");
  // The trust was loaded at the time projected from the old reference, a day after kNowMS,
  // although that reference no longer gives bounds.
  EXPECT_EQ(w.trust->last_load(), registry::FromUnixMS(kNowMS) + hours(24));
  EXPECT_NE(w.client->registryTimeReference(), first);

  World old;
  ASSERT_EQ(Text(old.Synchronize()), "ok");
  // At 1 ns past 24 h the old reference can no longer serve, and the synchronisation fails as
  // stale.
  old.clock->Advance(hours(24) + nanoseconds(1));
  EXPECT_EQ(KindOf(old.Synchronize()), "freshness");
}

// Each row sets up one fault and names the kind of error it must give. Unless `without_reference`
// is set, a synchronisation succeeds first, so that there is a reference for the failed query to
// leave in place.
TEST(RegistryTimeTest, FailedQueries) {
  registry::TestKeyCustody other_key(0x33);
  struct Row {
    std::string name;
    std::function<void(World&)> setup;
    std::string expected;
    bool cancelled = false;
    bool without_reference = false;
  };
  const std::vector<Row> rows = {
      {"Dropped",
       [](World& w) {
         w.responder->Handle(kOpTimeReference,
                             [](const ServiceRequest&) { return registry::Reply{.drop = true}; });
       },
       "network"},
      {"Tampered",
       [](World& w) {
         w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
           return registry::Reply{.result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS),
                                  .tamper = true};
         });
       },
       "response"},
      {"AnotherKey",
       [&](World& w) {
         // This answer is properly signed, but by a key other than the one in the client's bundle.
         // It counts as a bad response, not as a missing authority.
         w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
           return registry::Reply{
               .result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS),
               .authority = other_key.NewAuthority(kAudience, registry::FromUnixMS(kNowMS - kDayMS),
                                                   registry::FromUnixMS(kNowMS + kDayMS)),
               .public_key = other_key.public_key()};
         });
       },
       "response"},
      {"NoTrustBundle", [](World& w) { w.trust->Set(std::nullopt); }, "authority"},
      {"ClockFails", [](World& w) { w.clock->FailNext(); }, "local_clock", false, true},
      // With a reference held, the failed reading invalidates it instead.
      {"ClockFailsUnderAReference", [](World& w) { w.clock->FailNext(); }, "freshness"},
      {"Cancelled", [](World&) {}, "cancelled", true},
      {"PastThreeSeconds",
       [](World& w) {
         // The hook delays the answer by 1 ns more than the attempt allows, so an otherwise good
         // answer is refused.
         w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
           return registry::Reply{.result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS),
                                  .before = [&] { w.clock->Advance(seconds(3) + nanoseconds(1)); }};
         });
       },
       "freshness"},
      {"TrustLapsesDuringTheQuery",
       [](World& w) {
         // Trust is withdrawn while the query is in flight. The row shows that authority is
         // checked again after the answer arrives and not only before sending.
         w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
           return registry::Reply{.result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS),
                                  .before = [&] { w.trust->RefuseCurrent(true); }};
         });
       },
       "authority"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (!row.without_reference) ASSERT_EQ(Text(w.Synchronize()), "ok");
    TimeReference held = w.client->registryTimeReference();
    // Installed before the row's setup, which may replace it. Rows that keep it get a good answer,
    // so their failure comes from their own fault.
    w.responder->Handle(kOpTimeReference, [](const ServiceRequest& r) {
      return registry::Reply{.result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS)};
    });
    row.setup(w);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The context is cancelled before the query starts, so this row covers a caller that has
    // already given up.
    if (row.cancelled) cancel();
    EXPECT_EQ(KindOf(w.Run(w.client->synchronizeRegistryTime(ctx))), row.expected);
    // In the row that starts without a reference, this checks that the failed query installs none.
    EXPECT_EQ(w.client->registryTimeReference(), held);  // a failed query keeps the reference
  }

  World zero;
  // This source yields only zero bytes. The client refuses such a nonce with an error that has no
  // kind, hence the prefix "plain: " in the expectation.
  base::FakeRandom zeros(base::Bytes(32, 0), 1);
  ClientParts parts = zero.client->parts();
  parts.random = &zeros;
  auto client =
      Client::newWithClocks(parts, {zero.clock, continuous::BorrowedWallClock(zero.wall), {}});
  EXPECT_EQ(KindOf(zero.Run(client->synchronizeRegistryTime(base::Context::Background()))),
            "plain: Registry time nonce unavailable");
}

// Checks how the issue time of an answer narrows a reference. When the answer arrives the
// reference stands at [L + 0.5 s, L + 2.5 s], where L is `lower`. An issue time of L + 1 s raises
// the lower bound to L + 1 s and brings the upper one down to L + 1.5 s, the issue time plus the
// 0.5 s that the execution took.
TEST(RegistryTimeTest, ResponseTime) {
  World w;
  const continuous::WallTime lower = registry::FromUnixMS(kNowMS);
  const int64_t start = *w.clock->Now();
  auto reference = std::make_shared<AuthenticatedTime>(w.clock, start, lower, seconds(2));
  const auto body_at = [](continuous::WallTime t) {
    ServiceResponseBody body;
    body.IssuedAtMS = *continuous::UsableUnixMS(t);
    return body;
  };
  // The execution started at `start` and its answer arrives 500 ms later.
  w.clock->Advance(milliseconds(500));
  const continuous::WallTime now_lower = lower + milliseconds(500);
  const continuous::WallTime now_upper = now_lower + seconds(2);

  auto narrowed = w.client->boundResponseTime(reference, start, body_at(lower + seconds(1)));
  ASSERT_TRUE(narrowed);
  auto b = (*narrowed)->bounds();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lower, lower + seconds(1));
  EXPECT_EQ(b->upper, lower + seconds(1) + milliseconds(500));

  // An issue time below the lower bound adds nothing, and the caller gets back the same reference
  // object, not a copy.
  auto unchanged = w.client->boundResponseTime(reference, start, body_at(lower - seconds(1)));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, reference);

  // An issue time equal to the upper bound is still consistent; the next check shows that 1 ms
  // more is a contradiction.
  auto at_upper = w.client->boundResponseTime(reference, start, body_at(now_upper));
  ASSERT_TRUE(at_upper);
  EXPECT_EQ((*at_upper)->bounds()->lower, now_upper);

  EXPECT_EQ(
      Text(w.client->boundResponseTime(reference, start, body_at(now_upper + milliseconds(1)))),
      "Registry response time contradicts authenticated reference");
  // Since 500 ms have already passed, the execution is now 10 s + 1 ns old, just over
  // kResponseTimeLimit.
  w.clock->Advance(seconds(10) - milliseconds(500) + nanoseconds(1));
  EXPECT_EQ(Text(w.client->boundResponseTime(reference, start, body_at(lower))),
            "Registry response time freshness rejected");
}

TEST(RegistryTimeTest, ErrorKindsAndMessages) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"network",
       "Connection blocked: fresh Registry time could not be reached. Check the network and "
       "Registry availability, then retry."},
      {"response",
       "Connection blocked: the Registry time response could not be authenticated as a fresh "
       "answer to this request. Retry; no device-clock fallback was used."},
      {"authority",
       "Connection blocked: the trusted Registry time authority is unavailable or outside its "
       "validity period. Check the current signed app package and Registry configuration."},
      {"cancelled", "Connection preparation cancelled before fresh Registry time was acquired."},
      {"freshness",
       "Connection blocked: the Registry time exchange exceeded its safe lifetime or its local "
       "timer became unreliable. Retry with a fresh request."},
      {"local_clock",
       "Connection blocked: the local continuous timer is unavailable. Restart the app; changing "
       "the device's displayed time is not a remedy."},
      {"something else",
       "Connection blocked: a fresh authenticated Registry time reference could not be prepared. "
       "Retry."},
  };
  for (const auto& [kind, message] : kinds) {
    // The cause must stay reachable through base::Is without showing in the user's message, which
    // is compared in full.
    base::Error err = NewTimeReferenceError(kind, ErrTimeReferenceExpired);
    EXPECT_EQ(err.Message(), message);
    EXPECT_EQ(KindOf(err), kind);
    EXPECT_TRUE(base::Is(err, ErrTimeReferenceExpired));
    EXPECT_EQ(TimeReferenceError(kind).Error(), message);
  }
}

TEST(RegistryTimeTest, SecurityNodeUnderTheResponseTime) {
  // One hour after kNowMS the statement is still good at the device's time, which the first check
  // uses. The second part moves the Registry's time close to this expiry.
  const uint64_t expiry = kNowMS + trust::kHourMS;
  trust::Deployment d = trust::MakeDeployment(
      {.edit_node_statement = [=](auto& node) { node.ExpiresAtMS = expiry; }});
  auto bootstrap = cspconnectioninfo::verifyRegistryBootstrapArtifactsAt(
      d.profile_bytes, d.manifest_bytes, d.update_bytes, d.registry_endpoint.EndpointID, kNowMS,
      true);
  ASSERT_TRUE(bootstrap) << bootstrap.error().Message();

  World w;
  // Without a time reference the statement is judged at the device's time.
  auto plain = w.client->prepare(kOpMediaTransport, MediaPayload());
  ASSERT_TRUE(plain);
  ASSERT_EQ(Text(w.Execute(*plain)), "ok");
  EXPECT_EQ(Text(w.client->verifyNodeForResponse(d.node_statement_bytes, **plain, *bootstrap)),
            "ok");

  // Registry time T = expiry - 2 s, known to within 2 s.
  const uint64_t t = expiry - 2000;
  // Only the Registry's clock jumps ahead, so the refusal at the end cannot come from the device's
  // time.
  w.registry_wall.Set(registry::FromUnixMS(t));
  w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
    return registry::Reply{.result = registry::TimeReferenceResultBytes(r.RequestID, t),
                           .before = [&] { w.clock->Advance(seconds(2)); }};
  });
  ASSERT_EQ(Text(w.Synchronize()), "ok");
  // The answer takes 1 s and is issued 1.5 s after T: the response time is [T + 1.5 s,
  // T + 2.5 s], and the statement expires inside it.
  w.responder->Handle(kOpMediaTransport, [&](const ServiceRequest&) {
    return registry::Reply{.result = base::Bytes{0xA0}, .before = [&] {
                             // The client's clock moves by 1 s and the Registry's by 1.5 s. The
                             // issue time T + 1.5 s then falls inside the reference, which by now
                             // stands at [T + 1 s, T + 3 s].
                             w.clock->Advance(seconds(1));
                             w.registry_wall.Advance(milliseconds(1500));
                           }};
  });
  auto prepared = w.client->prepare(kOpMediaTransport, MediaPayload());
  ASSERT_TRUE(prepared);
  ASSERT_EQ(Text(w.Execute(*prepared)), "ok");
  auto response_time = (*prepared)->authenticatedResponseTime()->bounds();
  ASSERT_TRUE(response_time);
  // The issue time raises the lower bound from T + 1 s to T + 1.5 s, and adding the 1 s execution
  // lowers the upper bound from T + 3 s to T + 2.5 s. The expiry at T + 2 s lies between them, so
  // the statement cannot be shown to be valid throughout and is refused.
  EXPECT_EQ(response_time->lower, registry::FromUnixMS(t + 1500));
  EXPECT_EQ(response_time->upper, registry::FromUnixMS(t + 2500));
  EXPECT_EQ(Text(w.client->verifyNodeForResponse(d.node_statement_bytes, **prepared, *bootstrap)),
            "Security node expires within authenticated time uncertainty");
}

// ---- public time client --------------------------------------------------------------------

struct PublicWorld {
  // Starts the responder first, because its port goes into the deployment's Registry endpoint,
  // then verifies the bootstrap at kNowMS and builds the client from it. A nonzero `window_ms`
  // limits the manifest to that long after kNowMS; zero keeps the deployment's own period. By
  // default the Registry runs 10 s ahead of kNowMS, which lets a test tell its time from the
  // bootstrap's.
  explicit PublicWorld(uint64_t window_ms = 0, uint64_t registry_ms = kNowMS + 10000)
      : registry_wall(registry::FromUnixMS(registry_ms)),
        custody(Pair(trust::KeyFor(1, trust::kRegistryKey))) {
    responder =
        registry::Responder::Start({.authority = custody.NewAuthority(
                                        "tw-registry-test", registry::FromUnixMS(kNowMS - kDayMS),
                                        registry::FromUnixMS(kNowMS + 30 * kDayMS)),
                                    .public_key = custody.public_key(),
                                    .clock = [this] { return registry_wall.Now(); }});
    trust::DeploymentOptions options{.registry_port = responder->port()};
    if (window_ms) {
      options.edit_manifest = [=](auto& m) {
        m.IssuedAtMS = kNowMS;
        m.NotBeforeMS = kNowMS;
        m.ExpiresAtMS = kNowMS + window_ms;
      };
    }
    deployment = trust::MakeDeployment(options);
    auto bootstrap = cspconnectioninfo::verifyRegistryTimeBootstrapArtifactsAt(
        deployment.profile_bytes, deployment.manifest_bytes, deployment.update_bytes,
        deployment.registry_endpoint.EndpointID, trust::WallMS(kNowMS), true);
    EXPECT_TRUE(bootstrap) << bootstrap.error().Message();
    auto made = newPublicTimeClientWithClock(*bootstrap, clock);
    EXPECT_TRUE(made) << made.error().Message();
    time = std::move(*made);
  }

  static primitives::Ed25519KeyPair Pair(const trust::TestKey& key) {
    return primitives::Ed25519KeyPair{key.secret, key.public_key};
  }

  base::Status Refresh() {
    return cspcarrier::RunTask(io, time->Refresh(base::Context::Background()));
  }

  boost::asio::io_context io;
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(1000);
  // Declared before the responder, whose clock callback reads it. Members are destroyed in reverse
  // order, so the responder goes first.
  continuous::FakeWallClock registry_wall;
  registry::TestKeyCustody custody;
  std::unique_ptr<registry::Responder> responder;
  trust::Deployment deployment;
  std::unique_ptr<PublicTimeClient> time;
};

TEST(PublicTimeClientTest, BoundsAfterRefresh) {
  PublicWorld w;
  // Until the first Refresh succeeds there is no reference to take bounds from.
  EXPECT_EQ(Text(w.time->Bounds()), "Registry time interval authority unavailable");
  ASSERT_EQ(Text(w.Refresh()), "ok");
  auto bounds = w.time->Bounds();
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->lower, registry::FromUnixMS(kNowMS + 10000));
  // The query ran at the bootstrap's anchor, not at the device's time.
  EXPECT_EQ(w.time->client()->deviceWallNow(), trust::WallMS(kNowMS));
}

// The expected span is what remains of the reference's 600 s: 30 s at an age of 570 s, then 10 s
// at 590 s, since the advances add up.
TEST(PublicTimeClientTest, LocalProjectionSpan) {
  PublicWorld w;
  EXPECT_EQ(Text(w.time->LocalProjection()), "Registry time reference unavailable");
  ASSERT_EQ(Text(w.Refresh()), "ok");
  for (auto [advance, expected] :
       {std::pair{seconds(570), seconds(30)}, {seconds(20), seconds(10)}}) {
    w.clock->Advance(advance);
    auto projection = w.time->LocalProjection();
    ASSERT_TRUE(projection) << projection.error().Message();
    EXPECT_EQ(projection->span, expected);
    EXPECT_EQ(projection->reading, *w.clock->Now());
  }
  // At exactly 600 s the remaining span is zero and the projection is refused, although a
  // reference of that age still gives bounds.
  w.clock->Advance(seconds(10));
  EXPECT_EQ(Text(w.time->LocalProjection()), "Registry time projection authority unavailable");
}

TEST(PublicTimeClientTest, BootstrapExpiringInsideTheInterval) {
  const uint64_t hour = trust::kHourMS;
  // The manifest lasts one hour and the Registry's time is 10 s before its end. With an answer
  // that takes 2 s, the reference at receipt is [end - 10 s, end - 8 s].
  PublicWorld w(hour, kNowMS + hour - 10000);
  w.responder->Handle(kOpTimeReference, [&](const ServiceRequest& r) {
    return registry::Reply{
        .result = registry::TimeReferenceResultBytes(r.RequestID, kNowMS + hour - 10000),
        .before = [&] { w.clock->Advance(seconds(2)); }};
  });
  ASSERT_EQ(Text(w.Refresh()), "ok");
  ASSERT_TRUE(w.time->Bounds());
  w.clock->Advance(seconds(9));  // now [end - 1 s, end + 1 s]
  // The reference is only 9 s old and still answers by itself. Bounds fails because the upper
  // bound is 1 s past the end of the manifest: the authority has to cover the whole interval, not
  // just its lower bound.
  EXPECT_TRUE(w.time->client()->registryTimeReference()->bounds());
  EXPECT_EQ(Text(w.time->Bounds()), "Registry time interval authority unavailable");
}

// A default-constructed bootstrap is refused when the client is made, not at its first Refresh.
TEST(PublicTimeClientTest, EmptyBootstrap) {
  EXPECT_EQ(
      Text(NewPublicTimeClientFromBootstrap(cspconnectioninfo::VerifiedRegistryTimeBootstrap())),
      "Registry time bootstrap unavailable");
}

}  // namespace
}  // namespace cspregistryv2::clienttest
