#ifndef TESTING_NATIVESTREAM_AV1_CLIP_H_
#define TESTING_NATIVESTREAM_AV1_CLIP_H_

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace nativestream {

// Real AV1: temporal units from Debian's reference encoder (aomenc of aom-tools) and the codec
// configuration record a receiver sends with them.
struct Av1Clip {
  int width = 0;
  int height = 0;
  base::Bytes av1c;
  std::vector<base::Bytes> temporalUnits;
};

// Encodes 8-bit I420 frames (width × height plus two quarter planes each) at 30 frames per
// second in real-time mode, working in `workDir`.
base::Result<Av1Clip> EncodeAv1(const std::vector<base::Bytes>& i420Frames, int width, int height,
                                const std::string& workDir);

// The frames of an IVF file, one temporal unit each.
base::Result<std::vector<base::Bytes>> ReadIvfFrames(base::ByteSpan ivf);

// The av1C record for a temporal unit that starts a sequence: its four fixed bytes filled from
// the sequence header, followed by that header as its one configuration OBU.
base::Result<base::Bytes> Av1ConfigFor(base::ByteSpan temporalUnit);

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_AV1_CLIP_H_
