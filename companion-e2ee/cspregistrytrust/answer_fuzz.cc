// Feeds arbitrary bytes to the decoders of what the Registry sends back (service responses,
// join lookup answers, relay and post-join tickets and their success results) and of what it
// receives (service requests, join lookup requests, relay registrations). The first byte picks
// the decoder. Nothing may crash, leak or read out of bounds, and no forged answer may pass.
//
// With TW_REGISTRY_FUZZ_SEEDS set to a directory, the start writes one valid input per decoder
// there: that is how corpus/answers was made.

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_response_verifier.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace {

namespace v2 = cspregistryv2;
namespace rt = cspregistrytrust;
using namespace std::chrono_literals;

constexpr uint64_t kNowMS = 1700000000000;
const std::string kAudience = "registry.fuzz";

// Unwraps a result that has to succeed and aborts otherwise. It is meant for building fixtures,
// where a failure means the setup itself is broken, not the input under test.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

base::Bytes Filled(size_t n, uint8_t b) { return base::Bytes(n, b); }

// Everything the decoders are checked against. Get builds it once, and the fuzz target only reads
// it afterwards. seeds[i] is the valid input for decoder i, without the leading selector byte.
struct State {
  primitives::Ed25519KeyPair registry = Must(primitives::Ed25519KeyPairFromSeed(Filled(32, 9)));
  base::Bytes key_id;
  continuous::WallTime now{std::chrono::milliseconds(kNowMS)};
  v2::ServiceRequest request;
  base::Bytes lookup_request;
  cspidentity::Binding subject;
  rt::RegistryTrustBundle bundle;
  base::Bytes seeds[5];
};

// Signs label and message joined into one input with the Registry's key. It returns a Result so
// that it fits the signing callbacks, but a failed signature aborts inside Must instead of coming
// back as an error.
base::Result<base::Bytes> RegistrySign(const State& s, base::ByteSpan label,
                                       base::ByteSpan message) {
  base::Bytes input(label.begin(), label.end());
  base::Append(input, message);
  return base::ToBytes(Must(primitives::Ed25519Sign(s.registry.secret_key, input)));
}

// A binding whose key comes from a seed and whose time is the fixed epoch, so it is the same in
// every run.
cspidentity::Binding Binding(std::string_view kind, uint32_t id, uint8_t seed) {
  auto key = Must(primitives::Ed25519KeyPairFromSeed(Filled(32, seed)));
  return Must(cspidentity::NewBinding(cspidentity::Realm("fuzz.realm"), kind,
                                      cspidentity::PublicID(id), "Fuzz", key.public_key, 2,
                                      std::chrono::system_clock::time_point{}));
}

// Builds the state on the first call and returns the same object from then on. It is never
// deleted, so the signing callbacks that capture the pointer stay valid. Keys, times and
// randomness are all fixed, which keeps the seeds the same from one start to the next.
State& Get() {
  static State* state = [] {
    auto* s = new State;
    s->key_id = base::ToBytes(Must(rt::RegistrySigningKeyID(kAudience, s->registry.public_key)));

    // A service request and its signed answer.
    s->request.Domain = std::string(v2::kServiceRequestDomain);
    s->request.Version = v2::kServiceVersion;
    s->request.Operation = std::string(v2::kOpLookup);
    s->request.Audience = kAudience;
    s->request.RequestID = Filled(32, 1);
    s->request.Payload = Filled(8, 2);
    s->request.IssuedAtMS = kNowMS;
    s->request.ExpiresAtMS = kNowMS + 30000;
    v2::ServiceResponseBody body;
    body.Domain = std::string(v2::kServiceResponseDomain);
    body.Version = v2::kServiceVersion;
    body.Operation = s->request.Operation;
    body.Status = std::string(v2::kStatusOK);
    body.Audience = kAudience;
    body.RegistryKeyID = s->key_id;
    // Ties the answer to this request, so the digest is taken only after all the request's fields
    // are set.
    body.RequestSHA256 = Must(v2::RequestDigest(s->request));
    body.IssuedAtMS = kNowMS;
    body.ExpiresAtMS = kNowMS + 30000;
    body.Result = Filled(4, 3);
    base::Bytes body_bytes = Must(cspwire::MarshalExact(body));
    // The label is made with an empty message and RegistrySign appends the body, so the signature
    // covers label and body together.
    s->seeds[0] = Must(cspwire::MarshalExact(v2::ServiceResponse{
        body_bytes, Must(RegistrySign(*s, cspwire::LabeledInput(v2::kServiceResponseDomain, {}),
                                      body_bytes))}));

    // A join lookup and its positive answer.
    auto agent_key = Must(primitives::Ed25519KeyPairFromSeed(Filled(32, 4)));
    cspidentity::Binding agent = Binding(cspidentity::kKindAgent, 123456789, 4);
    s->subject = Binding(cspidentity::kKindCompanion, 987654321, 5);
    base::FakeRandom random(1);
    s->lookup_request = Must(rt::buildJoinBindingLookup(
        rt::kPurposeAgentVerifiesCompanion, agent_key.secret_key, Filled(64, 6), kAudience,
        s->key_id, s->now, agent, s->subject, 30s, kNowMS + 30000, &random));
    auto authority = Must(rt::RegistrySigningAuthority::New(
        kAudience, s->registry.public_key, s->now - 24h, s->now + 24h,
        rt::KeyCustody{[s](base::ByteSpan l, base::ByteSpan m) { return RegistrySign(*s, l, m); },
                       [] { return true; }, [] {}}));
    // The callback agrees to whatever it is asked, which makes the decision a positive one.
    s->seeds[1] = Must(rt::SignJoinBindingLookupDecisionWithAuthority(
        s->lookup_request, authority.get(), s->now,
        [](auto, const auto&, const auto&) { return true; }));
    // The key's validity is the authority's window in milliseconds: 24 hours are 86400000 ms on
    // either side of kNowMS.
    rt::RegistryTrustKey key{
        std::string(rt::kTrustKeyDomain), kAudience,         s->key_id,
        s->registry.public_key,           kNowMS - 86400000, kNowMS + 86400000};
    s->bundle = rt::RegistryTrustBundle{std::string(rt::kTrustBundleDomain), kAudience, 1,
                                        s->key_id, cspwire::List<rt::RegistryTrustKey>({key})};

    // A post-join success result with its signed ticket.
    v2::PostJoinRelayTicketBody t;
    t.Domain = std::string(v2::kPostJoinTicketDomain);
    t.Version = 1;
    t.Audience = kAudience;
    t.RegistryKeyID = s->key_id;
    // These fields all get the same 32 bytes, since the seed needs them well formed, not distinct.
    for (cspwire::ByteString* f :
         {&t.ProofSHA256, &t.CapabilitySHA256, &t.RouteAuthorityID, &t.RouteHandle,
          &t.AgentBindingSHA256, &t.CompanionBindingSHA256, &t.RetryReleaseSHA256,
          &t.ArtifactRootKeyID, &t.ArtifactUpdateSHA256, &t.ArtifactBuildID,
          &t.ServiceManifestSHA256, &t.RegistryBundleSHA256, &t.RelayEndpointID,
          &t.RegistryEndpointID, &t.PreparedBindingContextSHA256, &t.TicketID}) {
      *f = Filled(32, 7);
    }
    t.RequesterRole = std::string(v2::kRoleController);
    t.RouteRole = std::string(v2::kRouteStatus2Retry);
    t.ArtifactRootEpoch = t.ServiceManifestRevision = t.RegistryBundleRevision = 1;
    t.ArtifactChannel = std::string(v2::kChannelTest);
    t.Generation = 1;
    t.IssuedAtMS = kNowMS;
    t.ExpiresAtMS = kNowMS + 30000;
    base::Bytes ticket_body = Must(cspwire::MarshalExact(t));
    base::Bytes ticket = Must(cspwire::MarshalExact(v2::PostJoinRelayTicket{
        ticket_body, Must(RegistrySign(*s, cspwire::LabeledInput(v2::kPostJoinTicketDomain, {}),
                                       ticket_body))}));
    // The success result carries the ticket together with its digest, so the ticket has to be
    // fully encoded and signed first.
    s->seeds[2] = Must(cspwire::MarshalExact(v2::PostJoinRendezvousSuccess{
        std::string(v2::kPostJoinSuccessDomain), 1, ticket, primitives::Sha256(ticket)}));

    // A relay registration ticket.
    v2::RelayRegistrationTicketBody r;
    r.Domain = std::string(v2::kRelayTicketDomain);
    r.Version = v2::kRelayTicketVersion;
    r.RegistryAudience = kAudience;
    r.RegistryKeyID = s->key_id;
    for (cspwire::ByteString* f :
         {&r.RegistrationProofHash, &r.ConnectionInfoID, &r.RouteHandle, &r.ServiceManifestSHA256,
          &r.RelayEndpointID, &r.CompanionBindingSHA256, &r.RequesterBindingSHA256, &r.TicketID}) {
      *f = Filled(32, 8);
    }
    r.Role = std::string(v2::kRoleEndpoint);
    r.IssuedAtMS = kNowMS;
    r.ExpiresAtMS = kNowMS + 30000;
    // Here the signing function supplies label and message itself, so the callback only joins and
    // signs them.
    s->seeds[3] = Must(v2::signRelayTicketWithCallback(
        [s](base::ByteSpan l, base::ByteSpan m) { return RegistrySign(*s, l, m); }, r));
    // The lookup request doubles as the seed for the request decoders.
    s->seeds[4] = s->lookup_request;
    return s;
  }();
  return *state;
}

void Abort() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Builds the state before the first input arrives, so a broken fixture aborts at the start and
  // not in the middle of a run.
  State& s = Get();
  if (const char* dir = std::getenv("TW_REGISTRY_FUZZ_SEEDS")) {
    for (int i = 0; i < 5; ++i) {
      std::ofstream out(std::string(dir) + "/seed" + std::to_string(i), std::ios::binary);
      // The selector byte goes in front, so a written file leads back to its own decoder when it
      // is used as an input.
      out.put(static_cast<char>(i));
      out.write(reinterpret_cast<const char*>(s.seeds[i].data()),
                static_cast<std::streamsize>(s.seeds[i].size()));
    }
  }
  return 0;
}

// Strips the selector byte, notes whether the rest is the valid seed and runs the chosen decoder.
// Cases 0, 1 and 3 compare the verdict with that note and abort on a mismatch in either direction:
// a seed that is refused or other bytes that are accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector to read.
  if (size == 0) return 0;
  State& s = Get();
  base::ByteSpan input(data + 1, size - 1);
  // True only for the exact seed of the chosen decoder: a first byte of 7 picks 7 % 5 = 2 and
  // compares with seeds[2]. Both ends are passed for both ranges, so a shortened or extended seed
  // does not count.
  bool seed = std::equal(input.begin(), input.end(), s.seeds[data[0] % 5].begin(),
                         s.seeds[data[0] % 5].end());
  switch (data[0] % 5) {
    case 0: {
      v2::ServiceResponse envelope;
      // The size limit is applied before decoding.
      if (input.size() <= v2::kMaxResponseEnvelopeSize &&
          cspwire::UnmarshalExact(input, envelope)) {
        auto body =
            v2::verifyResponseWithRequest(envelope.Body, envelope.Signature, s.key_id,
                                          s.registry.public_key, v2::EncodeRequest, s.request);
        if (body.has_value() != seed) Abort();
      }
      break;
    }
    case 1: {
      // A verifier accepts each answer once; a fresh one per input keeps the runs independent.
      auto verifier = Must(rt::NewJoinLookupResponseVerifier(s.bundle, 1, s.now));
      // The verifier gets the lookup, the clock and the subject that the seed was made for, so the
      // input is the only thing that varies.
      if (verifier->Verify(s.lookup_request, input, s.now, s.subject).has_value() != seed) {
        Abort();
      }
      break;
    }
    case 2: {
      auto decoded = v2::decodePostJoinSuccess(input);
      // An abort here takes the seed itself: it has to decode and then fail the signature check of
      // the ticket inside. For other bytes the calls simply run.
      if (decoded &&
          !v2::verifyPostJoinTicketSignature(decoded->Success.SignedTicket, s.key_id,
                                             s.registry.public_key) &&
          seed) {
        Abort();
      }
      break;
    }
    case 3: {
      auto ticket = v2::VerifyRelayTicket(input, kAudience, s.key_id, s.registry.public_key);
      // The audience, key ID and public key are those the seed was signed with, so only the exact
      // seed may verify.
      if (ticket.has_value() != seed) Abort();
      break;
    }
    case 4: {
      (void)rt::DecodeJoinBindingLookupRequest(input);
      (void)v2::ParseRequest(input);
      (void)v2::DecodePostJoinRelayRegistration(input);
      // The three request decoders run on the same bytes and their results are dropped. There is
      // no verdict to compare; the case looks for crashes and memory errors alone.
      break;
    }
  }
  return 0;
}
