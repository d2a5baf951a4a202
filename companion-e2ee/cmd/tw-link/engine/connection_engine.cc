#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"

#include <utility>

#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"

namespace twlink {

base::Result<connectOptions> parseConnectOptions(std::span<const std::string> args,
                                                 base::Writer& err) {
  connectOptions o;
  base::OptionSet set("connect", err);
  ConnectionSourceOptions& s = o.source;
  set.String("descriptor-file", &s.descriptor_file, "", "owner-only OPAQUE descriptor file");
  set.String("password-file", &s.password_file, "", "owner-only password file");
  set.Bool("password-stdin", &s.password_stdin, false,
           "read one bounded password line from standard input");
  set.String("saved-session", &s.saved_session, "", "explicit encrypted saved-session ID");
  set.String("store", &o.store, defaultStoreRoot(), "encrypted saved-session directory");
  set.String("passphrase-file", &s.passphrase_file, "", "owner-only saved-session passphrase file");
  set.String("relay", &s.relay, "",
             "not accepted for ID login; copied descriptors carry their target route");
  set.String("invitation-relay", &o.invitationRelay, "",
             "target-selected Mobile route from a verified invitation");
  set.String("endpoint-type", &s.endpoint_type, "",
             "mobile or companion for Computer-ID connection");
  set.String("computer-id", &s.computer_id, "", "nine-digit Registry Computer ID");
  set.String("lan-discovery", &o.lanDiscovery, "", "authenticated LAN discovery host:port");
  set.String("lan-auth-file", &o.lanAuthFile, "", "owner-only LAN discovery key");
  set.Bool("lan-fallback-relay", &o.lanFallbackRelay, false,
           "explicitly retry Internet Relay before any operation");
  set.Int("diagnostics", &o.diagnostics, 1,
          "diagnostics 0=off, 1=status, 2=sanitized requests, 3=bounded results");
  set.String("diagnostics-export", &o.diagnosticsExport, "",
             "explicit new owner-only bounded diagnostic JSONL file");
  set.Bool("mobile-companion-product", &o.mobileCompanionProduct, false,
           "connect to the Companion product through this authenticated Mobile session");
  set.Bool("mobile-companion-product-lazy", &o.mobileCompanionProductLazy, false,
           "retain Mobile and attach the fast Companion product on its first operation");
  set.String("product-passphrase-file", &o.productPassphraseFile, "",
             "owner-only local TW Link Vault passphrase file");
  set.Bool("generate-product-passphrase", &o.generateProductPassphrase, false,
           "generate an in-memory TW Link Vault passphrase for this Mobile-mediated run");
  TW_RETURN_IF_ERROR(set.Parse(args));
  return o;
}

base::Result<std::string_view> checkConnectOptions(const connectOptions& o) {
  const ConnectionSourceOptions& s = o.source;
  if (s.password_stdin && !s.password_file.empty()) {
    return base::Fail(ErrPasswordSourcesExclusive);
  }
  TW_ASSIGN_OR_RETURN(std::string_view source, selectConnectionSource(s));
  const bool id = source == kSourceID;
  const bool product = o.mobileCompanionProduct || o.mobileCompanionProductLazy;
  const bool passphrase_file = !o.productPassphraseFile.empty();
  const bool rules_hold =
      (o.invitationRelay.empty() || (id && s.endpoint_type == "mobile" && s.relay.empty())) &&
      o.lanDiscovery.empty() == o.lanAuthFile.empty() &&
      (!id || (o.lanDiscovery.empty() && !o.lanFallbackRelay)) && o.diagnostics >= 0 &&
      o.diagnostics <= 3 && !(o.mobileCompanionProduct && o.mobileCompanionProductLazy) &&
      (product ? passphrase_file != o.generateProductPassphrase
               : !passphrase_file && !o.generateProductPassphrase);
  if (!rules_hold) return base::Fail(ErrConnectRules);
  return source;
}

base::Result<connectedTransport> connectSelectedTransport(
    const base::Context& ctx, base::ByteSpan password, std::string_view transport,
    bool allow_fallback, const descriptorConnect& primary, const descriptorConnect& fallback,
    const linkruntime::Descriptor& use, const linkruntime::Descriptor& unchanged) {
  base::Result<std::unique_ptr<linkruntime::Session>> session = primary(ctx, use, password);
  if (!session && transport == kTransportLANRendezvous && allow_fallback &&
      base::Is(session.error(), linkruntime::ErrRelayUnavailable)) {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<linkruntime::Session> relayed,
                        fallback(ctx, unchanged, password));
    return connectedTransport{.session = std::move(relayed),
                              .transport = std::string(kTransportFramedRelay),
                              .fellBack = true,
                              .descriptor = unchanged};
  }
  if (!session) return base::Fail(session.error());
  return connectedTransport{
      .session = std::move(*session), .transport = std::string(transport), .descriptor = use};
}

base::Status awaitDirectCompanionEnd(const base::Context& ctx, linkApplicationSession& session) {
  auto [active, direct_done] = session.directHandoverState();
  if (!active || !direct_done) return base::Fail(ErrDirectLifetime);
  // The first of three ends; which one came is read from the signals themselves.
  auto [first, done] = base::Context::WithCancel(ctx);
  base::Subscription on_direct = direct_done->OnDone(done);
  base::Subscription on_terminal = session.Done().OnDone(done);
  first.Wait();
  done();
  if (session.Done().Done() || ctx.Done()) return base::Ok();
  return base::Fail(ErrDirectEnded);
}

}  // namespace twlink
