#ifndef TW_FILE_EXPLORER_TRANSFER_TABLE_H_
#define TW_FILE_EXPLORER_TRANSFER_TABLE_H_

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tw_file_explorer/explorer_icons.h"
#include "tw_file_explorer/transfer_row.h"

namespace tw_file_explorer {

// What a job row shows, from the record the screen keeps for the job.
bool isWormholeJob(const TransferRow& job);
bool jobFinished(const TransferRow& job);
// The bar's fill level, or no value for a running bar without one.
std::optional<double> progressValue(const TransferRow& job);
std::string summary(const TransferRow& job);
std::string directionText(const TransferRow& job);
std::string jobName(const TransferRow& job);
// The report's warnings, one a line: the status text's tooltip.
std::string warningsTooltip(const TransferRow& job);

struct TransferTableInputs {
  std::vector<TransferRow> jobs;
  double bodyHeight = 55;
  std::function<void(TransferRow)> onCancel;
  std::function<void()> onClearFinished;
  std::function<void(TransferRow)> onShowWormholeDetails;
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
