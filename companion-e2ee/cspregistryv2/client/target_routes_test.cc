/*
 * Runs the target route operations of a client against a Registry responder on loopback. Each case
 * gets a fresh Fixture, installs the answers it needs and reduces the outcome to a string, which
 * is compared together with the number of connections the responder saw. That number shows how far
 * a call got: 0 means it was refused before dialing, 2 means a challenge and a lookup, and 3 adds
 * one repeated lookup.
 */
#include "companion-e2ee/cspregistryv2/client/target_routes.h"

#include <gtest/gtest.h>

#include <atomic>

#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {
namespace {

// The texts are spelled out instead of being read from the error values, so a changed message
// fails the cases.
const std::string kPublicationUnavailable = "target route publication unavailable";
const std::string kPublicationRejected = "target route publication rejected";
const std::string kRouteLookupUnavailable = "target route lookup unavailable";
// Two different errors carry this text; `Lookup` adds a prefix to tell them apart.
const std::string kRouteUnavailable = "target route unavailable";
const std::string kOwnerMetadata = "target route owner metadata rejected";
const std::string kOwnerUnavailable = "target route owner unavailable";

// Built on first use and then shared by all cases, which only read it.
const trust::Deployment& SharedDeployment() {
  static const trust::Deployment d = trust::MakeDeployment();
  return d;
}

// The world, one companion identity and the helpers that drive the client with them. The handlers
// set by `AnswerLookups` hold a pointer to the fixture, so it must stay in place while the
// responder can call them.
struct Fixture {
  World w;
  testing::TestIdentity companion =
      testing::SampleIdentity(cspidentity::kKindCompanion, 234567890, 0x22);
  std::atomic<int> lookups{0};

  // The valid route that the cases alter one field at a time. Revision 1 fits the default
  // `expected` of 0, and PreparedAtMS equals the client's wall time, the latest moment that can
  // still be published.
  TargetRoute Route() const {
    TargetRoute r;
    r.Domain = std::string(kTargetRouteDomain);
    r.Target = companion.binding;
    r.Channel = "test";
    r.SecurityRelay = SharedDeployment().relay_endpoint;
    r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
    r.Revision = 1;
    r.PreparedAtMS = kNowMS;
    return r;
  }

  // Prepares and executes the publication of `route` over `expected`.
  std::string Publish(const TargetRoute& route, uint64_t expected = 0) {
    // `expected` is the revision the new route follows: 5 over 4 is accepted, while 2 over 0 is
    // refused during preparation.
    targetRoutePublicationBody body{std::string(kTargetRoutePublicationDomain), kAudience, route,
                                    expected};
    // Signed with the companion's own key, the identity that the route names as its target.
    auto envelope = cspwire::SignEnvelope(kTargetRoutePublicationDomain,
                                          *cspwire::MarshalExact(body), companion.key.secret_key);
    auto prepared = PrepareTargetRoutePublication(*w.client, envelope->Body, envelope->Signature);
    if (!prepared) return Text(prepared);
    auto published = w.Run(ExecuteTargetRoutePublication(*w.client, Ctx(), *prepared));
    // Reports a success that returned something other than the route sent, which `Text` alone
    // would show as "ok".
    if (published && *cspwire::MarshalExact(*published) != *cspwire::MarshalExact(route)) {
      return "another route";
    }
    return Text(published);
  }

  // Answers lookups with `route`; the first `drops` lookups lose their connection.
  void AnswerLookups(TargetRoute route, int drops = 0, std::string status = "ok") {
    w.responder->Handle(kOpTargetRouteLookup, [this, route, drops, status](const ServiceRequest&) {
      registry::Reply reply{.status = status};
      // The old count is compared: with `drops` at 1, the first lookup sees 0 and is dropped, the
      // second sees 1 and is answered. The counter belongs to the fixture and is not reset by a
      // new handler.
      if (lookups++ < drops) reply.drop = true;
      // Any other status goes out with no result, so the route passed in is then unused.
      if (status == "ok") reply.result = *cspwire::MarshalExact(route);
      return reply;
    });
  }

  // The default is the companion's own ID. The cases with 99999999 and 1000000000 lie just below
  // and just above the nine-digit numbers and fail in preparation, with no connection made.
  std::string Lookup(uint32_t id = 234567890) {
    auto prepared = PrepareTargetRouteLookup(*w.client, companion.binding.Realm,
                                             cspidentity::PublicID(id), "test");
    if (!prepared) return Text(prepared);
    auto route = w.Run(ExecuteTargetRouteLookup(*w.client, Ctx(), *prepared));
    if (!route) {
      // Only the Registry's signed "unavailable" is the distinguished value.
      const bool signed_refusal = base::Is(route.error(), ErrTargetRouteUnavailable);
      // Without the prefix, a signed refusal and a route the client rejected would give the same
      // string.
      return signed_refusal ? "signed: " + Text(route) : Text(route);
    }
    return route->Target.Equal(companion.binding) ? "ok" : "another target";
  }

  // Installs the challenge answer itself but leaves the lookup answer to the case, which has to
  // call `AnswerLookups` first.
  std::string OwnerLookup() {
    w.responder->Handle(kOpChallenge, [](const ServiceRequest& r) {
      ChallengeRequest asked;
      EXPECT_TRUE(cspwire::UnmarshalExact(r.Payload, asked));
      // Repeats the realm, action and public ID that were asked for, adds a fixed 32-byte value
      // and expires 60 seconds after the time at which the clocks stand.
      IdentityChallenge c{std::string(kIdentityChallengeDomain),
                          r.Audience,
                          asked.Realm,
                          asked.Action,
                          asked.PublicID,
                          testing::Filled(32, 0x5A),
                          kNowMS + 60000};
      return registry::Reply{.result = *cspwire::MarshalExact(c)};
    });
    auto route = w.Run(LookupOwnedTargetRoute(*w.client, Ctx(), "test", companion.key.secret_key,
                                              companion.binding));
    return Text(route);
  }
};

// `run` does the whole case and returns its outcome as text; `connections` defaults to a single
// exchange.
struct RouteCase {
  std::string name;
  std::function<std::string(Fixture&)> run;
  std::string want;
  int connections = 1;
};

// GoogleTest finds this overload by its name and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class TargetRouteTest : public ::testing::TestWithParam<RouteCase> {};

// The fixture is new for each case, so the connection count starts at zero, and it is read after
// `run` has finished.
TEST_P(TargetRouteTest, AgainstTheResponder) {
  const RouteCase& c = GetParam();
  Fixture f;
  EXPECT_EQ(c.run(f), c.want);
  EXPECT_EQ(f.w.responder->Connections(), c.connections);
}

// The function at the end turns each case's `name` into part of the test name, so names must be
// unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, TargetRouteTest,
    ::testing::Values(
        RouteCase{"publish",
                  [](Fixture& f) {
                    f.w.responder->Handle(kOpTargetRoutePublish, [&f](const ServiceRequest&) {
                      return registry::Reply{.result = *cspwire::MarshalExact(f.Route())};
                    });
                    return f.Publish(f.Route());
                  },
                  "ok"},
        RouteCase{"publish_next_revision",
                  [](Fixture& f) {
                    TargetRoute next = f.Route();
                    next.Revision = 5;
                    f.w.responder->Handle(kOpTargetRoutePublish, [next](const ServiceRequest&) {
                      return registry::Reply{.result = *cspwire::MarshalExact(next)};
                    });
                    return f.Publish(next, 4);
                  },
                  "ok"},
        RouteCase{"publish_prepared_1ms_after_the_wall_time",
                  [](Fixture& f) {
                    TargetRoute later = f.Route();
                    // One millisecond past the client's clock, so preparation fails and no handler
                    // is needed.
                    later.PreparedAtMS = kNowMS + 1;
                    return f.Publish(later);
                  },
                  kPublicationUnavailable, 0},
        RouteCase{"publish_skipping_a_revision",
                  [](Fixture& f) {
                    TargetRoute skip = f.Route();
                    skip.Revision = 2;
                    return f.Publish(skip);
                  },
                  kPublicationUnavailable, 0},
        RouteCase{"publish_answered_with_another_route",
                  [](Fixture& f) {
                    f.w.responder->Handle(kOpTargetRoutePublish, [&f](const ServiceRequest&) {
                      TargetRoute other = f.Route();
                      // The earlier time is no later than any clock here, so what fails the
                      // publication is the comparison with the route that was sent.
                      other.PreparedAtMS -= 1;
                      return registry::Reply{.result = *cspwire::MarshalExact(other)};
                    });
                    return f.Publish(f.Route());
                  },
                  kPublicationRejected},
        RouteCase{"lookup",
                  [](Fixture& f) {
                    f.AnswerLookups(f.Route());
                    return f.Lookup();
                  },
                  "ok"},
        RouteCase{"lookup_computer_id_99999999", [](Fixture& f) { return f.Lookup(99999999); },
                  kRouteLookupUnavailable, 0},
        RouteCase{"lookup_computer_id_1000000000", [](Fixture& f) { return f.Lookup(1000000000); },
                  kRouteLookupUnavailable, 0},
        RouteCase{"lookup_route_prepared_after_the_answer",
                  [](Fixture& f) {
                    TargetRoute later = f.Route();
                    // The Registry's clock stands at kNowMS too, which puts this route 1 ms after
                    // the answer that carries it.
                    later.PreparedAtMS = kNowMS + 1;
                    f.AnswerLookups(later);
                    return f.Lookup();
                  },
                  kRouteUnavailable},
        RouteCase{
            "lookup_route_of_another_target",
            [](Fixture& f) {
              TargetRoute other = f.Route();
              // The ID 345678901 is not the 234567890 that `Lookup` asks for.
              other.Target =
                  testing::SampleIdentity(cspidentity::kKindCompanion, 345678901, 0x33).binding;
              f.AnswerLookups(other);
              return f.Lookup();
            },
            kRouteUnavailable},
        RouteCase{"lookup_signed_unavailable",
                  [](Fixture& f) {
                    f.AnswerLookups(f.Route(), 0, "unavailable");
                    return f.Lookup();
                  },
                  "signed: " + kRouteUnavailable},
        RouteCase{"owner_lookup_sent_again_after_a_drop",
                  [](Fixture& f) -> std::string {
                    // Gives three connections: the challenge, the dropped lookup and the repeated
                    // one.
                    f.AnswerLookups(f.Route(), 1);
                    std::string got = f.OwnerLookup();
                    std::vector<ServiceRequest> lookups;
                    // The responder also records the challenge request, so the lookups are picked
                    // out before they are counted.
                    for (const ServiceRequest& r : f.w.responder->Received()) {
                      if (r.Operation == kOpTargetRouteLookup) lookups.push_back(r);
                    }
                    // Equal request IDs show that the prepared request was sent again, not that a
                    // new one was built for the same question.
                    if (lookups.size() != 2 || lookups[0].RequestID != lookups[1].RequestID ||
                        lookups[0].Payload != lookups[1].Payload) {
                      return "second attempt was not the same request";
                    }
                    // The request is checked for the owner's proof as the Registry would decode
                    // it; the outcome of the call itself is returned last.
                    auto owned = decodeTargetRouteLookup(lookups[1]);
                    if (!owned || !owned->Owner) return "no owner proof";
                    return got;
                  },
                  "ok", 3},
        RouteCase{"owner_route_with_a_statement",
                  [](Fixture& f) -> std::string {
                    TargetRoute with = f.Route();
                    // The statement passes the general lookup checks and is refused by the owner's
                    // check after them. That check lies behind the retry, so there are two
                    // connections and not three.
                    with.SecurityNodeStatement = SharedDeployment().node_statement_bytes;
                    f.AnswerLookups(with);
                    return f.OwnerLookup();
                  },
                  kOwnerMetadata, 2},
        RouteCase{"owner_key_of_another_identity",
                  [](Fixture& f) {
                    // Same kind and public ID as the companion but a different key, so the public
                    // half does not match the binding and nothing is sent.
                    auto other =
                        testing::SampleIdentity(cspidentity::kKindCompanion, 234567890, 0x44);
                    return Text(f.w.Run(LookupOwnedTargetRoute(
                        *f.w.client, Ctx(), "test", other.key.secret_key, f.companion.binding)));
                  },
                  kOwnerUnavailable, 0}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// `base::Is` has to tell the two errors apart by value, since a caller cannot do so by their text.
TEST(TargetRouteTest, RefusedRouteIsNotTheSignedRefusal) {
  EXPECT_EQ(ErrTargetRouteRefused.Message(), ErrTargetRouteUnavailable.Message());
  EXPECT_FALSE(base::Is(ErrTargetRouteRefused, ErrTargetRouteUnavailable));
}

}  // namespace
}  // namespace cspregistryv2::clienttest
