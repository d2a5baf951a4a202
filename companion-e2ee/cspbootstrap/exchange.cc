/*
 * Carries out the client side of the handshake in three frames on one connection: hello out,
 * server hello in, finish out. The channel exists before the last frame is sent, so it is handed
 * over once that write has succeeded. offerFieldsMatch compares a decoded offer with the expected
 * binding; runHandshake does not call it and takes the offer as given.
 */
#include "companion-e2ee/cspbootstrap/exchange.h"

#include "companion-e2ee/cspbootstrap/lan_protocol.h"

namespace cspbootstrap {

cspcarrier::Task<base::Result<std::unique_ptr<e2ee::Channel>>> runHandshake(
    const base::Context& ctx, framedrelay::Connection& conn, const e2ee::Offer& offer,
    std::string_view computer_id, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const e2ee::HandshakeOptions& options,
    base::RandomSource* random, std::string_view hello_failure) {
  auto start =
      e2ee::StartClientWithProductRelease(password, admission.Envelope(), random, offer, options);
  if (!start) co_return base::Fail(start.error());
  // The handshake's destructor aborts it, which covers every way out below.
  std::unique_ptr<e2ee::ClientHandshake> handshake = std::move(start->Handshake);
  const e2ee::ClientHello hello{.ClientNonce = start->ClientNonce,
                                .KE1 = start->KE1,
                                .ProductRelease = start->ProductRelease};
  if (auto written = co_await conn.Write(ctx, framedrelay::kKindClientHello, hello); !written) {
    co_return base::Fail(written.error());
  }
  e2ee::ServerHello server{};
  if (auto read = co_await conn.Read(ctx, framedrelay::kKindServerHello, &server); !read) {
    if (hello_failure.empty()) co_return base::Fail(read.error());
    co_return base::Fail(base::Wrap(hello_failure, read.error()));
  }
  // Both names derive from this session ID and computer ID, which ties Finish to this session and
  // this Companion.
  const e2ee::Identities ids = e2ee::DeriveIdentities(offer.SessionID, computer_id);
  auto finished = handshake->Finish(server.KE2, ids.Client, ids.Server);
  // The client state has no use after Finish, so it is dropped before the error check and is not
  // held across the last write.
  handshake->Abort();
  if (!finished) co_return base::Fail(finished.error());
  std::unique_ptr<e2ee::Channel> channel = std::move(finished->SecureChannel);
  // A named record, not a temporary in the co_await: GCC 12 destroys such an aggregate twice.
  const e2ee::ClientFinish finish{.KE3 = finished->KE3};
  if (auto written = co_await conn.Write(ctx, framedrelay::kKindClientFinish, finish); !written) {
    // The peer may not have received KE3, so the channel is closed and not returned.
    channel->Close();
    co_return base::Fail(written.error());
  }
  co_return channel;
}

bool offerFieldsMatch(const e2ee::Offer& offer, std::string_view computer_id,
                      const e2ee::OfferBinding& expected, bool check_route_binding) {
  // The category list must equal the one-element list: an empty list, or a second category beside
  // it, fails.
  return offer.EndpointType == e2ee::kEndpointCompanion && offer.EndpointID == computer_id &&
         offer.CompanionKeyID == computer_id && offer.Locator == expected.Locator &&
         offer.RelayRealmDigest == expected.RelayRealmDigest &&
         (!check_route_binding || offer.RouteBinding == expected.RouteBinding) &&
         offer.CapabilityCategories == std::vector<std::string>{std::string(kBootstrapCategory)} &&
         offer.Version == 2 && offer.SessionLifetimeMS == kSessionLifetimeMS;
}

}  // namespace cspbootstrap
