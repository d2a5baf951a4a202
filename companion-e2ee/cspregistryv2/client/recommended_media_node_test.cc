/*
 * Runs RecommendedMediaNode against a scripted responder and compares one string per case, either
 * the node ID or the error text. All cases share one World: each pass of the loop sets the handler
 * for the media transport operation, runs the call to its end and checks the result. The requests
 * the responder received are decoded afterwards.
 */
#include "companion-e2ee/cspregistryv2/client/recommended_media_node.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "testing/nativestream/child_process.h"
#include "testing/testca/test_ca.h"

namespace cspregistryv2::clienttest {
namespace {

// A certificate for "media.test" of a test authority, valid through the world's time.
base::Bytes MediaCertificate(const std::string& dir) {
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning Bytes does not allow.
  auto ca = testca::Authority::Create(dir, "media test authority");
  EXPECT_TRUE(ca);
  auto issued = (*ca)->Issue("media", {.names = {"media.test"},
                                       .not_before = testca::Date(2025, 1, 1),
                                       .not_after = testca::Date(2027, 1, 1)});
  EXPECT_TRUE(issued);
  auto der = testca::CertificateDER(issued->cert_file);
  EXPECT_TRUE(der);
  return base::Bytes(der->begin(), der->end());
}

// A description of the media service that recommends `node`.
base::Bytes RecommendingDescription(base::ByteSpan certificate, const std::string& node) {
  // The other fields are the same for each description in the table, so the node ID alone decides
  // between "turn-1.test" being accepted and "Turn-1" or an empty ID being refused.
  MediaTransportDescription d{.Domain = std::string(kMediaTransportDomain),
                              .TLSName = "media.test",
                              .ALPN = std::string(kMediaAccessALPN),
                              .Certificate = cspwire::ByteString(certificate),
                              .RecommendedNode = node};
  return *cspwire::MarshalExact(d);
}

// The node recommended, or the error.
std::string NodeText(const base::Result<std::string>& r) { return r ? *r : r.error().Message(); }

TEST(RecommendedMediaNodeTest, AnswersOfTheRegistry) {
  nativestream::TempDir dir;
  const base::Bytes certificate = MediaCertificate(dir.path());
  World world;
  struct Case {
    const char* what;
    registry::Reply reply;
    std::string expected;
  } cases[] = {
      {"a named node",
       {.result = RecommendingDescription(certificate, "turn-1.test")},
       "turn-1.test"},
      {"no eligible node", {.status = "unavailable"}, "no eligible Media recommendation"},
      {"a description without a node",
       {.result = RecommendingDescription(certificate, "")},
       "Media Relay credential issuer unavailable"},
      {"a node ID out of the rules",
       {.result = RecommendingDescription(certificate, "Turn-1")},
       "Media Relay credential issuer unavailable"},
      {"not a description",
       {.result = base::Bytes{0xA0}},
       "Media Relay credential issuer unavailable"},
      {"a forged answer",
       {.result = RecommendingDescription(certificate, "turn-1.test"), .tamper = true},
       "Media Relay credential issuer unavailable"},
  };
  for (const Case& c : cases) {
    // The handler captures its own copy of the reply, so it does not depend on the loop variable
    // after the pass ends.
    world.responder->Handle(kOpMediaTransport,
                            [reply = c.reply](const ServiceRequest&) { return reply; });
    auto node = world.Run(RecommendedMediaNode(world.client, base::Context::Background()));
    EXPECT_EQ(NodeText(node), c.expected) << c.what;
  }
  // Every request asked for a node.
  for (const ServiceRequest& r : world.responder->Received()) {
    // This covers the refused answers as well as the accepted one, since the request is built
    // before the reply is known.
    mediaTransportRequest asked;
    ASSERT_TRUE(cspwire::UnmarshalExact(r.Payload, asked));
    EXPECT_TRUE(asked.RecommendNode);
  }
  // A null client is refused before it is dereferenced, with the same text as the other failures.
  EXPECT_EQ(NodeText(world.Run(RecommendedMediaNode(nullptr, base::Context::Background()))),
            "Media Relay credential issuer unavailable");
}

}  // namespace
}  // namespace cspregistryv2::clienttest
