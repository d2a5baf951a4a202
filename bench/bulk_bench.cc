#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/primitives/hash.h"
#include "bench/scratch_folder.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/cspwire/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{64} << 20;
constexpr size_t kChunk = cspbulk::kMaxChunk;
const std::string kTransfer = "bench-transfer-0001";

struct ChannelPair {
  std::unique_ptr<csplogin::SecureChannel> agent;
  std::unique_ptr<csplogin::SecureChannel> companion;
};

// A fresh pair of login secure channels, as a login leaves them, without the login.
bool MakeChannels(ChannelPair& pair) {
  const base::Bytes session_key(64, 0x5E), t(64, 0x54);
  const auto derived = csplogin::Derive(session_key, t);
  if (!derived) return false;
  auto agent = csplogin::NewSecureChannel(csplogin::Role::kAgent, t, *derived);
  auto companion = csplogin::NewSecureChannel(csplogin::Role::kCompanion, t, *derived);
  if (!agent || !companion) return false;
  pair.agent = std::move(*agent);
  pair.companion = std::move(*companion);
  return true;
}

// One end: a Link application client over its half of the socket pair, with its controller.
struct End {
  // Declared first, destroyed last: the client's read loop, joined when the client goes, hands
  // messages to it.
  std::unique_ptr<cspbulk::Controller> controller;
  std::unique_ptr<cspapplication::Client> client;
};

bool MakeEnd(int fd, std::unique_ptr<csplogin::SecureChannel> channel, const std::string& root,
             End& end) {
  auto client = cspapplication::Client::NewClient(
      std::make_unique<cspapplication::testing::SocketConnection>(fd), std::move(channel));
  auto store = cspbulk::NewReceiveStore(root, cspbulk::kMaxSize, 8);
  if (!client || !store) return false;
  auto controller = cspbulk::NewController(std::move(*store));
  if (!controller) return false;
  end.client = std::move(*client);
  end.controller = std::move(*controller);
  cspapplication::Client* c = end.client.get();
  return end.client->SetBulkReceiver(end.controller.get()) &&
         end.controller->BindSender([c](const base::Context& ctx, const cspbulk::Message& m) {
           return c->SendBulk(ctx, m);
         }) &&
         end.client->Start(base::Context());
}

// The upload through both controllers; its time, or zero on a failure (named in `failure`).
Clock::duration Upload(const std::string& folder, const std::string& source, std::string& failure) {
  int fds[2];
  ChannelPair channels;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || !MakeChannels(channels)) {
    failure = "socket pair and channels";
    return {};
  }
  End link, companion;
  if (!MakeEnd(fds[0], std::move(channels.agent), folder + "/link", link) ||
      !MakeEnd(fds[1], std::move(channels.companion), folder + "/companion", companion)) {
    failure = "client and controller";
    return {};
  }
  const auto start = Clock::now();
  auto prepared = cspbulk::PrepareFile(source, kTransfer, cspbulk::kUpload, cspbulk::kMaxSize);
  base::Status done = prepared ? companion.controller->ExpectIncoming((*prepared)->manifest())
                               : base::Status(base::Fail(prepared.error()));
  if (done) done = link.controller->Stream(base::Context(), std::move(*prepared));
  const auto elapsed = Clock::now() - start;
  if (!done) failure = done.error().Message();
  link.client->Close();
  companion.client->Close();
  return done ? elapsed : Clock::duration{};
}

// The work no upload avoids: the same bytes hashed, sealed as frames of 49,152-byte plaintexts,
// written, read, opened and hashed again on a channel pair of the same kind.
Clock::duration Bare(const base::Bytes& content, std::string& failure) {
  int fds[2];
  ChannelPair channels;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || !MakeChannels(channels)) {
    failure = "socket pair and channels";
    return {};
  }
  const auto start = Clock::now();
  std::thread reader([&] {
    base::FdReader in(fds[1]);
    primitives::Sha256Hasher hasher;
    for (size_t offset = 0; offset < content.size(); offset += kChunk) {
      auto frame = cspwire::ReadExpectedFrame(&in, 0x36);
      if (!frame) return;
      auto plain = channels.companion->Open(frame->Payload);
      if (!plain) return;
      hasher.Update(*plain);
    }
    benchmark::DoNotOptimize(hasher.Final());
  });
  base::FdWriter out(fds[0]);
  benchmark::DoNotOptimize(primitives::Sha256(content));
  for (size_t offset = 0; offset < content.size(); offset += kChunk) {
    const size_t n = std::min(kChunk, content.size() - offset);
    auto sealed = channels.agent->Seal(base::ByteSpan(content.data() + offset, n));
    if (!sealed || !cspwire::WriteFrame(&out, 0x36, *sealed)) {
      failure = "bare frame";
      break;
    }
  }
  reader.join();
  const auto elapsed = Clock::now() - start;
  ::close(fds[0]);
  ::close(fds[1]);
  return failure.empty() ? elapsed : Clock::duration{};
}

// A 64 MiB upload through two bulk controllers, each the bulk receiver of a Link application
// client, over a socket pair with login secure channels; beside it the bare frames of the same
// bytes. `ratio` is ours over bare in bytes per second.
void BM_BulkTransfer(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium initialisation failed");
    return;
  }
  std::string pattern = benchscratch::Folder() + "/tw-bulk-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern.data());
  base::Bytes content(kFileSize);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string source = folder + "/source";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), content.size());

  Clock::duration ours{}, bare{};
  std::string failure;
  for (auto _ : state) {
    const std::string run = folder + "/run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    ours += Upload(run, source, failure);
    if (failure.empty()) bare += Bare(content, failure);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  std::filesystem::remove_all(folder);
  if (state.error_occurred()) return;
  using seconds = std::chrono::duration<double>;
  const double mib = static_cast<double>(kFileSize) / (1 << 20) * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["ours_MiB_per_s"] = mib / seconds(ours).count();
  state.counters["bare_MiB_per_s"] = mib / seconds(bare).count();
  state.counters["ratio"] = seconds(bare).count() / seconds(ours).count();
}
BENCHMARK(BM_BulkTransfer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
