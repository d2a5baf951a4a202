// The Registry's signing paths through the real signing authority over the test key custody,
// and a cross-check of what they sign with independent Ed25519 and canonical CBOR peers.

#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/operations/payload_fixture.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistryv2 {
namespace {

using registry::FromUnixMS;
using registry::TestKeyCustody;
using testing::ExpectError;
using testing::Filled;
using testing::kAudience;
using testing::kNowMS;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr uint64_t kDayMS = 86400000;

// Gives each test a signing authority over a test key, valid from one day before kNowMS to one day
// after it, with the key ID that belongs to that key and audience.
class RegistrySigningTest : public ::testing::Test {
 protected:
  RegistrySigningTest()
      : authority_(custody_.NewAuthority(std::string(kAudience), FromUnixMS(kNowMS - kDayMS),
                                         FromUnixMS(kNowMS + kDayMS))),
        key_id_(base::ToBytes(
            *cspregistrytrust::RegistrySigningKeyID(kAudience, custody_.public_key()))) {}

  // Builds a response that answers the given request and names the fixture's key. A test that
  // wants a mismatch changes the body afterwards.
  ServiceResponseBody Body(const ServiceRequest& request) const {
    return testing::SampleResponseBody(request, key_id_);
  }

  // Must stay the first member. Members are initialized in the order of declaration, and both the
  // authority and the key ID are made from the custody.
  TestKeyCustody custody_;
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority_;
  base::Bytes key_id_;
};

TEST_F(RegistrySigningTest, ResponseSignedByTheAuthorityVerifies) {
  ServiceRequest request = testing::SampleRequest(kOpLookup);
  auto signed_response = signResponseWithRegistryAuthority(
      custody_.public_key(), EncodeRequest, authority_.get(), Body(request), request);
  ASSERT_TRUE(signed_response.has_value()) << signed_response.error().Message();
  // Verifies with the same request and encoder that were used for signing, since the response is
  // checked against the request it answers.
  auto body = verifyResponseWithRequest(signed_response->Body, signed_response->Signature, key_id_,
                                        custody_.public_key(), EncodeRequest, request);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // The decoded body must encode back to the signed bytes, so nothing was lost or changed on the
  // way.
  EXPECT_EQ(*cspwire::MarshalExact(*body), signed_response->Body);

  ServiceResponseBody other_key = Body(request);
  // The body now names a key ID that does not belong to the public key, which has an error of its
  // own, apart from the general signing failure.
  other_key.RegistryKeyID = Filled(32, 0x78);
  ExpectError(signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest,
                                                authority_.get(), other_key, request),
              ErrResponseSigningKey);
  ExpectError(signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest, nullptr,
                                                Body(request), request),
              ErrResponseSigning);
  // The body is built from the same changed request, so the two agree and the refusal is due to
  // the request ID.
  ServiceRequest refused = request;
  refused.RequestID = Filled(32, 0);
  ExpectError(signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest,
                                                authority_.get(), Body(refused), refused),
              ErrResponseSigning);
  // Past the authority's validity its own check refuses, reported as this path's failure.
  ServiceRequest late = request;
  // The authority ends at kNowMS plus one day, so a request issued at plus two days lies a full
  // day past it. The expiry moves along to keep a lifetime of 30000 ms.
  late.IssuedAtMS = kNowMS + 2 * kDayMS;
  late.ExpiresAtMS = late.IssuedAtMS + 30000;
  ExpectError(signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest,
                                                authority_.get(), Body(late), late),
              ErrResponseSigning);
}

TEST_F(RegistrySigningTest, SignerFaults) {
  ServiceRequest request = testing::SampleRequest(kOpCommit);
  // Returns 63 bytes, one fewer than an Ed25519 signature has. The signer reports success, so only
  // the size check can catch this.
  ResponseSigner short_signer = [&](base::ByteSpan, base::ByteSpan) -> base::Result<base::Bytes> {
    return Filled(63, 0x99);
  };
  ExpectError(signResponseWithAuthority(custody_.public_key(), EncodeRequest, short_signer,
                                        Body(request), request),
              ErrResponseSigning);
  // A key of 31 bytes is one short of an Ed25519 public key and is refused before a key ID is
  // computed from it.
  ExpectError(
      signResponseWithAuthority(Filled(31, 1), EncodeRequest, short_signer, Body(request), request),
      ErrResponseSigning);
  // A null pointer becomes an empty std::function, which must give an error and not an exception.
  ExpectError(signResponseWithAuthority(custody_.public_key(), EncodeRequest, nullptr,
                                        Body(request), request),
              ErrResponseSigning);
  ExpectError(signResponseWithAuthority(custody_.public_key(), nullptr, short_signer, Body(request),
                                        request),
              ErrResponseSigning);

  // A custody that returns 63 bytes fails both of the authority's paths with their own texts.
  custody_.set_mode(TestKeyCustody::Mode::kShortSignature);
  // The short signature mode holds for both calls below. It does not reach other tests, since each
  // test gets a new fixture and so a new custody.
  ExpectError(signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest,
                                                authority_.get(), Body(request), request),
              ErrResponseSigning);
  ExpectError(
      signRelayTicketWithAuthority(authority_.get(), testing::SampleRelayTicketBody(key_id_)),
      ErrRelayTicketSigning);
}

TEST_F(RegistrySigningTest, TicketSignedByTheAuthorityVerifies) {
  RelayRegistrationTicketBody body = testing::SampleRelayTicketBody(key_id_);
  auto ticket = signRelayTicketWithAuthority(authority_.get(), body);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Message();
  // The ticket is one encoded record, so the verifier gets only the bytes and the expected
  // audience, key ID and key.
  auto verified = VerifyRelayTicket(*ticket, kAudience, key_id_, custody_.public_key());
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_TRUE(sameRelayTicketBody(*verified, body));

  ExpectError(signRelayTicketWithAuthority(nullptr, body), ErrRelayTicketSigning);
  body.RegistryKeyID = Filled(32, 0x78);  // not the authority's key
  ExpectError(signRelayTicketWithAuthority(authority_.get(), body), ErrRelayTicketSigning);
  // Starts from a good body again, so that the wrong key ID set above is gone and the ticket ID is
  // the only thing at fault.
  body = testing::SampleRelayTicketBody(key_id_);
  body.TicketID = Filled(32, 0);
  ExpectError(signRelayTicketWithAuthority(authority_.get(), body), ErrRelayTicketSigning);
}

// Runs Debian's python3-nacl and python3-cbor2 on one signed envelope: the signature must verify
// over the label, a zero byte and the body, and the body must be canonical CBOR as cbor2 writes
// it. Returns what the script prints.
std::string CrossCheck(std::string_view label, base::ByteSpan body, base::ByteSpan signature,
                       base::ByteSpan public_key) {
  // Body, signature and key go in as hex, which needs no shell quoting. The label is put between
  // single quotes and must not contain one. Errors join the output through 2>&1, so when
  // verification throws, the returned text is the Python traceback and not "ok".
  std::string command =
      "/usr/bin/python3 -c 'import sys, cbor2, nacl.signing\n"
      "label, body, sig, key = sys.argv[1].encode(), *(bytes.fromhex(a) for a in sys.argv[2:])\n"
      "nacl.signing.VerifyKey(key).verify(label + bytes(1) + body, sig)\n"
      "same = cbor2.dumps(cbor2.loads(body), canonical=True) == body\n"
      "sys.stdout.write(\"ok\" if same else \"re-encoding differs\")' '" +
      std::string(label) + "' " + base::HexEncode(body) + " " + base::HexEncode(signature) + " " +
      base::HexEncode(public_key) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The exit status is not used, because the printed text alone carries the verdict.
  pclose(pipe);
  return out;
}

TEST_F(RegistrySigningTest, IndependentPeersAgree) {
  // Two keys are at work in this test: the custody's key signs the response, and the fixture's
  // agent key signed the proof inside the request.
  testing::PayloadFixture f;
  ServiceRequest request = f.Request(kOpRendezvousTicket);
  auto response = signResponseWithRegistryAuthority(custody_.public_key(), EncodeRequest,
                                                    authority_.get(), Body(request), request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  // The label is passed without its zero byte, which the script adds itself. This checks
  // independently that the signed input is label, zero byte and body.
  EXPECT_EQ(CrossCheck(kServiceResponseDomain, response->Body, response->Signature,
                       custody_.public_key()),
            "ok");

  // The rendezvous proof nests a challenge map inside its body.
  RendezvousRegistrationProof proof;
  // The request's payload is the encoded proof, so it is decoded first to get at the inner body
  // and signature.
  ASSERT_TRUE(cspwire::UnmarshalExact(request.Payload, proof));
  EXPECT_EQ(
      CrossCheck(kRendezvousProofDomain, proof.Body, proof.Signature, f.agent().key.public_key),
      "ok");
  base::Bytes forged(proof.Signature.begin(), proof.Signature.end());
  // Flips the lowest bit of the first byte, so 0x10 would become 0x11. One wrong bit must be
  // enough to fail.
  forged[0] ^= 1;
  // Without this refusal the "ok" results above could come from a script that accepts everything.
  EXPECT_NE(CrossCheck(kRendezvousProofDomain, proof.Body, forged, f.agent().key.public_key), "ok");
}

}  // namespace
}  // namespace cspregistryv2
