/*
 * Gives the bridge's tests a session on a fake service and ways to talk to it. A test sets up its
 * catalog with Offer, sends a line with Ask or CallTool, then reads the parsed answer or the calls
 * the service recorded. The helpers share one session, one fake clock and one set of settings,
 * which place the cache and the receive store below the scratch directory. J and S turn answers
 * and expected texts into comparable documents.
 */
#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_FIXTURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_bridge.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace twlink {

// A bounded fake whose discovery and catalogs a test sets.
class FakeCatalogService final : public FakeCanonicalService, public boundedCanonicalService {
 public:
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override {
    // The flag and the timeout end up in the recorded call, where tests tell bounded calls from
    // unbounded ones.
    return answer(ctx, call, true, timeout);
  }
  base::Result<agentapi::Discovery> Discovery() override {
    if (!discovery_ok) return base::Fail("discovery unavailable");
    agentapi::Discovery discovery;
    // The index and `catalogs` are set separately, so a test can announce a catalog that then
    // fails to load.
    for (const auto& [id, names] : index) {
      discovery.catalogs.push_back({.id = id, .operations = names});
    }
    return discovery;
  }
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view id) override {
    auto it = catalogs.find(std::string(id));
    if (it == catalogs.end()) return base::Fail("catalog unavailable");
    return it->second;
  }

  bool discovery_ok = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> index;
  std::map<std::string, agentapi::CatalogDocument> catalogs;
};

inline agentapi::Operation Op(std::string name, std::string effect = "read_only",
                              std::string schema = "", std::string description = "") {
  agentapi::Operation op;
  op.name = std::move(name);
  op.effect = std::move(effect);
  op.schema = std::move(schema);
  op.description = std::move(description);
  return op;
}

// One session on a catalog service, with a private artifact directory below a scratch dir.
class McpFixture : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    settings_.clock = clock_;
    // Answers for one name only, so nothing from the real environment decides where artifacts are
    // kept.
    settings_.environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CACHE_HOME") return dir_ + "/cache";
      return std::nullopt;
    };
    settings_.receiveStores = [this](linkApplicationSession&) {
      return std::vector<std::string>{dir_ + "/store"};
    };
    std::filesystem::create_directories(dir_ + "/store");
  }

  // Offers `ops` in one catalog "main".
  void Offer(const std::vector<agentapi::Operation>& ops) {
    // Calling this again replaces the operations of `main` but adds another index entry for it;
    // applicationTools still lists each name once.
    std::vector<std::string> names;
    for (const auto& op : ops) names.push_back(op.name);
    service_->index.push_back({"main", names});
    service_->catalogs["main"].operations = ops;
  }

  jsonrecord::Tree Ask(std::string_view line) {
    base::Result<std::string> out = executeApplicationMCP(ctx_, session_.get(), line, settings_);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    // A failed request gives a null tree, so the caller's comparison fails too instead of reading
    // a missing value.
    if (!out) return nullptr;
    EXPECT_EQ(out->find('\n'), std::string::npos);
    base::Result<jsonrecord::Tree> tree = jsonrecord::ParseFirstValue(*out);
    EXPECT_TRUE(tree) << *out;
    return tree ? *tree : jsonrecord::Tree(nullptr);
  }
  jsonrecord::Tree CallTool(std::string_view name, std::string_view arguments,
                            std::string_view id = "1") {
    // The id and arguments are inserted as JSON text: `5` is a number, `"r-1"` with its quotes a
    // string. Nothing is escaped, so the name must be free of quotes and backslashes.
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                       R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"";
    if (!arguments.empty()) line += ",\"arguments\":" + std::string(arguments);
    return Ask(line + "}}");
  }
  std::string ArtifactDir() const { return dir_ + "/cache/TarnwickLink/mcp-artifacts"; }

  base::Context ctx_ = base::Context::Background();
  // The order matters: members are initialised as declared, and session_ takes both service_ and
  // clock_.
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(1000);
  std::shared_ptr<FakeCatalogService> service_ = std::make_shared<FakeCatalogService>();
  std::shared_ptr<linkApplicationSession> session_ = std::make_shared<linkApplicationSession>(
      linkIdentity{.SessionID = "link-session-1"}, service_, clock_);
  mcpBridgeSettings settings_;
};

inline jsonrecord::Tree J(std::string_view text) {
  base::Result<jsonrecord::Tree> tree = jsonrecord::ParseFirstValue(text);
  EXPECT_TRUE(tree) << text;
  return tree ? *tree : jsonrecord::Tree(nullptr);
}

// Member order aside: what two documents compare as.
inline jsonrecord::SortedTree S(const jsonrecord::Tree& tree) {
  // Writing out and parsing again yields a tree with sorted members, so two documents compare
  // equal whatever their member order; the order of array elements still counts.
  return jsonrecord::SortedTree::parse(tree.dump());
}
inline jsonrecord::SortedTree S(const char* text) { return S(J(text)); }

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_FIXTURE_H_
