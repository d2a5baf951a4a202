#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_APPLICATION_BRIDGE_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_APPLICATION_BRIDGE_H_

#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// A tool bridge that answers every MCP message with a fixed JSON-RPC result and a capture
// pipeline that writes a completed result, or fails as scripted.
class FakeOwnerApplicationBridge : public OwnerApplicationBridge {
 public:
  static constexpr std::string_view kMCPReply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  static constexpr std::string_view kCaptured = R"({"state":"completed"})";

  void FailCapture(std::string text) {
    std::lock_guard lock(mu_);
    capture_error_ = std::move(text);
  }
  // The tool list every session gives from now on, a JSON array; none is listed until set.
  void SetTools(std::string tools) {
    std::lock_guard lock(mu_);
    tools_ = std::move(tools);
  }
  base::Result<std::string> applicationToolsJSON(OwnerApplicationSession*) override {
    std::lock_guard lock(mu_);
    if (tools_.empty()) return base::Fail("no tools");
    return tools_;
  }
  std::vector<std::string> Outputs() {
    std::lock_guard lock(mu_);
    return outputs_;
  }

  base::Result<std::string> executeApplicationMCP(const base::Context&, OwnerApplicationSession*,
                                                  std::string_view) override {
    return std::string(kMCPReply);
  }
  base::Status captureWithApplication(OwnerApplicationSession*, std::string_view, std::string_view,
                                      std::string_view output, base::Writer& out) override {
    std::lock_guard lock(mu_);
    outputs_.emplace_back(output);
    if (!capture_error_.empty()) return base::Fail(capture_error_);
    std::string line = std::string(kCaptured) + "\n";
    (void)out.Write(base::AsBytes(line));
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::string capture_error_;
  std::string tools_;
  std::vector<std::string> outputs_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_FAKE_OWNER_APPLICATION_BRIDGE_H_
