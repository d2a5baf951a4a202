#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_CONNECTION_FORM_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_CONNECTION_FORM_H_

// The desktop window's connection form as launch requests: the two pure checks that turn its
// fields into a request, the German status line for a refused form and the line shown for a
// recently ended session. Nothing here touches the network, files or the window.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"

namespace twlink {

inline const base::Error& ErrPasswordTooShort = base::Sentinel("password too short");
inline const base::Error& ErrPasswordTooLong = base::Sentinel("password too long");
inline const base::Error& ErrConnectionFields = base::Sentinel("connection fields rejected");

// A request to an explicit address (a received invitation's relay, or the LAN route, whose
// caller moves RelayAddress to LANAddress), with the settings built to check host and port.
struct nativeConnection {
  guiLaunchRequest request;
  relaySettings settings;
};
base::Result<nativeConnection> nativeConnectionRequest(std::string_view host, std::string_view port,
                                                       std::string_view endpoint_type,
                                                       std::string_view computer_id,
                                                       base::ByteSpan password,
                                                       std::string_view store_root,
                                                       bool check_updates);

// A request for the login by Computer ID through the Registry.
base::Result<guiLaunchRequest> nativeIDConnectionRequest(std::string_view endpoint_type,
                                                         std::string_view computer_id,
                                                         base::ByteSpan password,
                                                         std::string_view store_root);

std::string nativeConnectionValidationStatus(const base::Error& err);

// "Kind: ID id · local end time · reason text"; the transport is not shown.
std::string nativeRecentSessionLabel(std::string_view endpoint, std::string_view transport,
                                     std::string_view ended, std::string_view reason);

// An RFC 3339 time as "DD.MM.YYYY, hh:mm:ss Uhr" in local time; any other text unchanged.
std::string nativeLocalTime(std::string_view rfc3339);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_CONNECTION_FORM_H_
