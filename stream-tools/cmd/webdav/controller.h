#ifndef STREAM_TOOLS_CMD_WEBDAV_CONTROLLER_H_
#define STREAM_TOOLS_CMD_WEBDAV_CONTROLLER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/native_mounts.h"
#include "streaming-worker/continuous/clock.h"

namespace webdav {

// What tests replace; empty members take the system's own.
struct Seams {
  // The 35 s, 15 s, 5 s and 2 s bounds and the calls' 20 s and 40 s.
  fileservice::BoundFunc bound;
  // What those bounds (where `bound` is empty), the presence period and the retries of a busy
  // mount folder are measured on.
  std::shared_ptr<continuous::Clock> clock;
  // The controller's own executable, beside which the helper lies.
  std::string self;
  // Shows the mounted folder in a file manager; none when it did.
  std::function<base::Status(const std::string& path)> browse;
};

// The streams of one run: the owner channel (standard input and output) and standard error.
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// tw-stream-webdav without the process around it: parses `args` (without the program name),
// runs until done or until `run` ends, and returns the exit status.
int Run(const std::vector<std::string>& args, const base::Context& run, const Seams& seams,
        const Streams& streams);

// The helper path: the option when given, else tw-webdav-mount beside `self`; absolute, and a
// regular file with an execute bit.
base::Result<std::string> nativeHelperPath(const std::string& option, const std::string& self);
// Writes the status file exclusively; the function returned removes it again.
base::Result<std::function<void()>> writeMountStatus(const std::string& path,
                                                     const std::string& mount_path);
// Whether the mount table lists `mount_path` with the gateway `source`.
base::Result<bool> nativeMountPresent(const std::string& mount_path, const std::string& source);
base::Status retireOwnedMountDirectories(const std::string& base, const std::string& mount,
                                         const fileservice::BoundFunc& bound,
                                         std::shared_ptr<continuous::Clock> clock = nullptr);
base::Result<bool> retireUnmountedFinderMetadata(const std::string& mount);

}  // namespace webdav

#endif  // STREAM_TOOLS_CMD_WEBDAV_CONTROLLER_H_
