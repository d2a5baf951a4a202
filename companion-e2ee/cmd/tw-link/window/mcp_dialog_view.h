#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_VIEW_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_VIEW_H_

#include "companion-e2ee/cmd/tw-link/window/mcp_dialog.h"

namespace twlink {

// Draws the MCP dialog's content into the current ImGui window, which fills the dialog's own
// window and scrolls vertically, and its confirmation as a modal popup over it. Controls are
// noted under "mcp:*" identifiers through the widget layer.
void drawMCPDialog(mcpDialog& dialog);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_VIEW_H_
