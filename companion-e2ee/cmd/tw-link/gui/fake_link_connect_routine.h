#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_LINK_CONNECT_ROUTINE_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_LINK_CONNECT_ROUTINE_H_

#include "companion-e2ee/cmd/tw-link/gui/fake_connection_script.h"
#include "companion-e2ee/cmd/tw-link/gui/link_connect_routine.h"

namespace twlink {

// The connect routine, scripted; it reads standard input to its end first.
class FakeLinkConnectRoutine final : public linkConnectRoutine, public fakeConnections {
 public:
  base::Status connectWithContextManaged(const base::Context& ctx,
                                         const std::vector<std::string>& args, base::Reader& in,
                                         base::Writer& out, linkDiagnostics* diagnostics,
                                         const linkSessionCallback& on_session,
                                         const std::vector<linkInvitationCheck>& checks) override;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_LINK_CONNECT_ROUTINE_H_
