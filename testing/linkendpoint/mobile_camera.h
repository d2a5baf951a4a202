#ifndef TESTING_LINKENDPOINT_MOBILE_CAMERA_H_
#define TESTING_LINKENDPOINT_MOBILE_CAMERA_H_

// The test Mobile's camera and artifact operations: "catalog_get" of the artifact catalog,
// "mobile_camera_capture", "artifact_stat", "artifact_read" and "artifact_release", answered as
// canonical results from a picture the test chooses. Faults a test asks for are applied as the
// Mobile would send them; every request is recorded.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkendpoint {

struct MobileCameraFaults {
  std::string sha256;              // the digest announced instead of the picture's
  int64_t size = -1;               // the size announced instead of the picture's
  int64_t chunk_offset_shift = 0;  // added to the offset a chunk answers for
  bool short_chunk = false;        // each chunk's data one byte short
  bool refuse_release = false;     // releases answered "failed"
};

class MobileCamera {
 public:
  using Faults = MobileCameraFaults;
  explicit MobileCamera(std::string picture, Faults faults = {})
      : picture_(std::move(picture)), faults_(std::move(faults)) {}

  // The authenticated discovery document's text.
  std::string DiscoveryJSON() const;
  // Answers one canonical call (JSON text) with a canonical result (JSON text).
  std::string Call(std::string_view call);
  // The `result` value of one operation (JSON text), or nothing when the Mobile refuses it or
  // has no such operation; recorded like a call.
  std::optional<std::string> Result(std::string_view operation, std::string_view arguments);

  struct Seen {
    std::string operation;
    std::string arguments;
  };
  std::vector<Seen> Calls() const;
  bool Held() const;  // whether the picture's artifact is still held

 private:
  std::string answer(const std::string& operation, const std::string& arguments);

  const std::string picture_;
  const Faults faults_;
  mutable std::mutex mu_;
  std::vector<Seen> calls_;
  bool held_ = false;
  int64_t revision_ = 0;
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_MOBILE_CAMERA_H_
