#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_DIRECT_CLAIM_REPORTS_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_DIRECT_CLAIM_REPORTS_H_

#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"

namespace twlink {

// A claim side that records each report as "claim word" or "claim failed: text".
class FakeDirectClaimReports final : public directClaimReports {
 public:
  void directProgress(std::string_view claim_id, std::string_view word) override {
    record(std::string(claim_id) + " " + std::string(word));
  }
  void failDirectSubmissionByID(std::string_view claim_id, const base::Error& err) override {
    record(std::string(claim_id) + " failed: " + err.Message());
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> reports_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_DIRECT_CLAIM_REPORTS_H_
