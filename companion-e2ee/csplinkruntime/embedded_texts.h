#ifndef COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_TEXTS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_TEXTS_H_

#include <string_view>

namespace csplinkruntime {

// The six build-time trust texts; all but the channel are unpadded base64url.
struct embeddedTexts {
  std::string_view profile;
  std::string_view buildID;
  std::string_view channel;
  std::string_view manifest;
  std::string_view bundleUpdate;
  std::string_view endpoint;
};

// The texts this build was linked with (the build's cache entries, by default the lab
// deployment's).
const embeddedTexts& linkedEmbeddedTexts();

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_TEXTS_H_
