#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_PREPARED_LAN_TEST_UTIL_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_PREPARED_LAN_TEST_UTIL_H_

#include <string>
#include <string_view>

namespace twlink {

// A LAN discovery key as a Mobile hands it over.
inline const std::string kPreparedLANKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A Mobile's descriptor for Computer ID 123456789, valid until 2099, of route mode `mode`.
inline std::string PreparedDescriptor(std::string_view mode, std::string_view endpoint = "mobile") {
  return R"({"version":1,"profile":"companion_e2ee_v1","endpoint_type":")" + std::string(endpoint) +
         R"(","endpoint_id":"mobile-7","computer_id":"123456789","session_id":"session-1",)"
         R"("relay_address":"relay.example.test:443","route_handle":"route-handle-0123456789abcdef",)"
         R"("route_mode":")" +
         std::string(mode) +
         R"(","expires_at":"2099-01-01T00:00:00Z","grant_version":1,)"
         R"("password_generation":3})";
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_PREPARED_LAN_TEST_UTIL_H_
