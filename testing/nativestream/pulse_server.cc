/*
 * Starts a PulseAudio daemon whose files and socket live in a temporary directory, and reads back
 * what its null sink plays. Start launches the daemon as a ChildProcess and polls the socket until
 * it accepts; RecordSink then connects as an ordinary client to the sink's monitor source.
 * FramesAtLevels judges such a recording without needing the server.
 */
#include "testing/nativestream/pulse_server.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace nativestream {
namespace {

bool Accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct and the bound one short of the array leave a terminating zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<PulseServer>> PulseServer::Start() {
  auto server = std::unique_ptr<PulseServer>(new PulseServer());
  server->dir_ = std::make_unique<TempDir>();
  const std::string& dir = server->dir_->path();
  if (dir.empty()) return base::Fail("no temporary directory");
  const std::string socket = dir + "/native";
  ChildOptions options;
  options.argv = {"/usr/bin/pulseaudio",
                  "-n",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--disable-shm=yes",
                  "--use-pid-file=no",
                  "--system=no",
                  "--load=module-null-sink sink_name=tw rate=48000 channels=2 format=s16le",
                  "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
  // Home, runtime and configuration paths all point into the temporary directory, and the
  // variables that lead to the session's display, sound server or bus are removed.
  options.env = EnvironmentWith(
      {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "PULSE_RUNTIME_PATH=" + dir + "/runtime",
       "XDG_CONFIG_HOME=" + dir + "/config"},
      {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"});
  options.pipeStdin = false;
  auto process = ChildProcess::Start(options);
  if (!process) return base::Fail(process.error());
  server->process_ = std::move(*process);
  server->address_ = "unix:" + socket;
  // The server offers no signal of readiness; its socket accepting connections is the sign.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(socket)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The message is built before `server` goes out of scope, whose destructor then ends the
      // daemon.
      return base::Fail("pulseaudio did not start: " + server->process_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

PulseServer::~PulseServer() {
  // The daemon ends before the members are destroyed, so its directory is removed after it has
  // stopped using it.
  if (process_) process_->Terminate(std::chrono::seconds(10));
}

base::Result<base::Bytes> PulseServer::RecordSink(size_t bytes, std::chrono::milliseconds bound) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 3840 bytes are 960 frames of 4 bytes, or 20 ms at 48 kHz, so data arrives in small steps.
  attr.fragsize = 3840;
  int error = 0;
  pa_simple* record = pa_simple_new(address_.c_str(), "tw-test", PA_STREAM_RECORD, "tw.monitor",
                                    "sink monitor", &spec, nullptr, &attr, &error);
  if (record == nullptr) return base::Fail(std::string("cannot record: ") + pa_strerror(error));
  base::Bytes out;
  auto deadline = std::chrono::steady_clock::now() + bound;
  base::Bytes chunk(3840);
  // Whole chunks are appended, so asking for 5000 bytes yields 7680 if time allows. The bound is
  // checked between reads, and a read error ends the loop with what was gathered so far.
  while (out.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    if (pa_simple_read(record, chunk.data(), chunk.size(), &error) < 0) break;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  pa_simple_free(record);
  return out;
}

int FramesAtLevels(base::ByteSpan recording, int left, int right) {
  int matching = 0;
  for (size_t i = 0; i + 4 <= recording.size(); i += 4) {
    // Samples are little-endian: bytes 0x10 0x27 give 0x2710, or 10000. The cast to int16_t
    // restores the sign.
    auto l = static_cast<int16_t>(recording[i] | recording[i + 1] << 8);
    auto r = static_cast<int16_t>(recording[i + 2] | recording[i + 3] << 8);
    if (std::abs(l - left) <= 2 && std::abs(r - right) <= 2) ++matching;
  }
  return matching;
}

}  // namespace nativestream
