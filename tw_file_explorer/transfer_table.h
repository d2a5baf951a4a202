#ifndef TW_FILE_EXPLORER_TRANSFER_TABLE_H_
#define TW_FILE_EXPLORER_TRANSFER_TABLE_H_

#include <imgui.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tw_file_explorer/explorer_icons.h"

namespace tw_file_explorer {

using JobRecord = nlohmann::json;

// What a job row shows, from the record the screen keeps for the job.
bool isWormholeJob(const JobRecord& job);
bool jobFinished(const JobRecord& job);
// The bar's fill level, or no value for a running bar without one.
std::optional<double> progressValue(const JobRecord& job);
std::string summary(const JobRecord& job);
std::string directionText(const JobRecord& job);
std::string jobName(const JobRecord& job);
// The report's warnings, one a line: the status text's tooltip.
std::string warningsTooltip(const JobRecord& job);

struct TransferTableInputs {
  std::vector<JobRecord> jobs;
  double bodyHeight = 55;
  std::function<void(JobRecord)> onCancel;
  std::function<void()> onClearFinished;
  std::function<void(JobRecord)> onShowWormholeDetails;
};

// The table of transfer jobs below the panes; stateless but for its list's scroll position,
// which ImGui keeps.
void drawTransferTable(const TransferTableInputs& in);

struct TransferButtonInputs {
  std::string id;
  std::string label;
  Icon icon = Icon::arrowRight;
  bool primary = false;
  bool enabled = false;
  std::function<void()> onPressed;
};

// One of the two large buttons between the panes: the icon, "Übertragen" and the label.
void drawTransferButton(const TransferButtonInputs& in, ImVec2 size);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_TRANSFER_TABLE_H_
