#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_CHANNEL_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_CHANNEL_H_

#include <string_view>

namespace cspconnectioninfo {

// The release channel of a build. Only "test" artifacts may name loopback endpoints and carry
// long-lived signed material.
inline constexpr std::string_view kChannelProduction = "production";
inline constexpr std::string_view kChannelTest = "test";

inline bool validChannel(std::string_view channel) {
  return channel == kChannelProduction || channel == kChannelTest;
}

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_CHANNEL_H_
