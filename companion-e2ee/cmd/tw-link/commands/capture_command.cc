#include "companion-e2ee/cmd/tw-link/commands/capture_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/internal/ownerfile/platform.h"

namespace twlink {

namespace {

inline const base::Error& ErrCaptureOptions =
    base::Sentinel("capture requires --target mobile, --format jpeg and --output");
inline const base::Error& ErrNoOwner =
    base::Sentinel("claimed Tarnwick Link GUI session unavailable");

constexpr size_t kMaxReply = 65536;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Status captureCommand(std::span<const std::string> args, base::Writer& out) {
  base::OptionSet options("capture", out);
  std::string target, format, output;
  options.String("target", &target, "mobile", "visual target; currently mobile");
  options.String("format", &format, "jpeg", "capture format; currently jpeg");
  options.String("output", &output, "", "new verified image path");
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  if (output.empty() || target != "mobile" || format != "jpeg") {
    return base::Fail(ErrCaptureOptions);
  }
  auto absolute = ownerfile::preparePath(output);
  if (!absolute) return base::Fail(absolute.error());
  auto fd = dialAgentIPC();
  if (!fd) return base::Fail(ErrNoOwner);
  struct fdWriter final : base::Writer {
    int fd;
    explicit fdWriter(int f) : fd(f) {}
    base::IoResult Write(base::ByteSpan data) override {
      return writeAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
                 ? base::IoResult{static_cast<int64_t>(data.size())}
                 : base::IoResult{0, base::Error("write owner socket")};
    }
  } socket{fd->get()};
  agentIPCRequest request{.operation = "capture"};
  request.target = target;
  request.format = format;
  request.output = *absolute;
  writeAgentJSON(socket, request);
  std::vector<char> buffer(4096);
  size_t copied = 0;
  while (copied < kMaxReply) {
    ssize_t n = read(fd->get(), buffer.data(), std::min(buffer.size(), kMaxReply - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error(std::string("read owner reply: ") + strerror(errno)));
    if (n == 0) break;
    base::IoResult wrote = out.Write(base::ByteSpan(reinterpret_cast<uint8_t*>(buffer.data()), n));
    if (wrote.err) return base::Fail(*wrote.err);
    copied += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace twlink
