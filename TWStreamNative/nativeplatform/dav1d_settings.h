#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_DAV1D_SETTINGS_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_DAV1D_SETTINGS_H_

#include <dav1d/dav1d.h>

namespace nativeplatform {

// The settings the viewer's session opens dav1d with, for anyone who must compare against the
// same decoder: every core, and one frame in flight so that a temporal unit's picture comes out
// of the call that submitted it.
inline void ApplyViewerDav1dSettings(Dav1dSettings& settings) {
  dav1d_default_settings(&settings);
  settings.n_threads = 0;
  settings.max_frame_delay = 1;
}

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_DAV1D_SETTINGS_H_
