// The owner's bridge as the GUI manager builds it, on a Companion product session over a real
// login to the test Companion: the `local_path` of a download inside that session's own receive
// store is taken into the artifact directory and linked; a session whose calls reach no product
// session has no receive store, so a `local_path` its results name, inside that store or
// anywhere else, is left alone and gets no link.

#include "companion-e2ee/cmd/tw-link/transfer/application_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "companion-e2ee/cmd/tw-link/mcp/mcp_fixture.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"

namespace twlink {
namespace {

const std::string kReport = "Tarnwick test report <ok>\n";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OwnerBridgeReceiveStores : public csplinkruntime::testing::ProductSessionFixture {
 protected:
  // The settings the owner gives, with this test's cache directory.
  mcpBridgeSettings Settings() {
    return {.environment = [this](std::string_view name) -> std::optional<std::string> {
              if (name == "XDG_CACHE_HOME") return cache_;
              return std::nullopt;
            },
            .clock = clock_};
  }

  std::shared_ptr<linkApplicationSession> ProductApplication() {
    auto info = session_->Info();
    EXPECT_TRUE(info);
    return std::make_shared<linkApplicationSession>(
        linkIdentity{.SessionID = info->SessionID,
                     .Endpoint = info->Endpoint,
                     .Transport = info->Transport,
                     .ExpiresAt = info->ExpiresAt},
        std::make_shared<productCanonicalService>(session_), clock_);
  }

  jsonrecord::Tree Download(linkApplicationBridge& bridge, linkApplicationSession& session,
                            std::string_view path) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                             R"("companion_transfer_download","arguments":{"path":")" +
                             std::string(path) + R"("}}})";
    base::Result<std::string> answer =
        bridge.executeApplicationMCP(base::Context::Background(), &session, line);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Message());
    return answer ? J(*answer)["result"] : jsonrecord::Tree(nullptr);
  }

  std::string ArtifactDir() const { return cache_ + "/TarnwickLink/mcp-artifacts"; }

  std::string cache_ = dir_.path() + "/cache";
};

TEST_F(OwnerBridgeReceiveStores, OnlyTheProductSessionsOwnStoreIsUsed) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  primary_->companion->PublishFile("/srv/report.txt", base::Bytes(kReport.begin(), kReport.end()));
  linkApplicationBridge bridge(Settings());
  std::shared_ptr<linkApplicationSession> product = ProductApplication();
  ASSERT_EQ(productReceiveStores(*product).size(), 1u);
  const std::string store = productReceiveStores(*product)[0];
  EXPECT_EQ(std::filesystem::path(store).parent_path(), std::filesystem::path(run_dir_));

  const jsonrecord::Tree used = Download(bridge, *product, "/srv/report.txt");
  ASSERT_EQ(used["isError"], false) << used.dump();
  ASSERT_EQ(used["content"].size(), 2u) << used.dump();
  EXPECT_EQ(used["content"][1]["type"], "resource_link");
  const std::string moved = used["structuredContent"]["result"]["local_path"];
  EXPECT_EQ(moved.rfind(ArtifactDir() + "/", 0), 0u) << moved;
  EXPECT_EQ(Contents(moved), kReport);
  EXPECT_TRUE(std::filesystem::is_empty(store));

  // The same result from a session whose calls reach no product session.
  std::filesystem::create_directories(dir_.path() + "/elsewhere");
  const std::string in_store = store + "/kept.bin";
  const std::string outside = dir_.path() + "/elsewhere/kept.bin";
  for (const std::string& local : {in_store, outside}) {
    SCOPED_TRACE(local);
    std::ofstream(local, std::ios::binary) << kReport;
    auto service = std::make_shared<FakeCatalogService>();
    service->index.push_back({"main", {"companion_transfer_download"}});
    service->catalogs["main"].operations = {Op("companion_transfer_download", "state_change")};
    service->SetAnswer([&](const base::Context&, const linkapi::Call& call) {
      return FakeCanonicalService::Completed(
          call, R"({"transfer_ref":"transfer:1","state":"verified","local_path":")" + local +
                    R"(","size":)" + std::to_string(kReport.size()) + "}");
    });
    linkApplicationSession mobile(linkIdentity{.SessionID = "link-mobile-1"}, service, clock_);
    EXPECT_TRUE(productReceiveStores(mobile).empty());
    const jsonrecord::Tree refused = Download(bridge, mobile, "/srv/report.txt");
    EXPECT_EQ(refused["isError"], false) << refused.dump();
    EXPECT_EQ(refused["content"].size(), 1u) << refused.dump();
    EXPECT_EQ(refused["structuredContent"]["result"]["local_path"], local);
    EXPECT_EQ(Contents(local), kReport);
  }
}

}  // namespace
}  // namespace twlink
