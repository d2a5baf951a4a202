// A 100 MiB file sent by our Wormhole client through the local transit relay to Debian's
// magic-wormhole receiver, beside Debian's own sender giving the same file to the same receiver
// in the same run. Both take the relay path: the receiver does not listen, our sender offers no
// direct hint and Debian's sender runs with --no-listen. `ratio` is their time over ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "stream-tools/wormhole/client.h"
#include "testing/wormhole/peers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 104,857,600 bytes. The loop that writes big.bin makes this size from 100 blocks of 1 MiB, so its
// count and this constant must change together.
constexpr int64_t kBytes = int64_t{100} << 20;

void BM_WormholeSend100MiBViaRelay(benchmark::State& state) {
  if (!wormholepeers::Available()) {
    state.SkipWithError("magic-wormhole peers are not installed");
    return;
  }
  char tmpl[] = "/tmp/tw-wormhole-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template must be a writable array.
  fs::path dir = mkdtemp(tmpl);
  auto servers = wormholepeers::Servers::Start(dir);
  if (!servers) {
    state.SkipWithError(servers.error().Message().c_str());
    return;
  }
  fs::path src = dir / "src";
  fs::create_directories(src);
  {
    std::ofstream out(src / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      // Sets one byte in 64 and leaves the rest zero. Adding i makes neighbouring blocks differ:
      // block 1 starts with 1 and holds 65 at offset 64.
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      out << block;
    }
  }
  wormhole::TransitPlatform platform;
  platform.listen_host = "127.0.0.1";
  platform.local_addresses = [] { return std::vector<std::string>{}; };
  // Set before the first send and put back to the default after the loop. From here on a failure
  // leaves by break, not return, so that the reset and the cleanup below still run.
  wormhole::SetTransitPlatform(platform);
  wormhole::Client client;
  client.RendezvousURL = (*servers)->MailboxURL();
  client.TransitRelayAddress = (*servers)->RelayAddress();
  client.PassPhraseComponentLength = 3;

  Clock::duration ours{}, theirs{};
  int round = 0;
  for (auto _ : state) {
    fs::path out_ours = dir / ("ours" + std::to_string(round));
    // The increment comes with the second name, so both folders of a round share a number: ours0
    // and theirs0, then ours1 and theirs1. Fresh folders keep an earlier round's file from passing
    // the size check.
    fs::path out_theirs = dir / ("theirs" + std::to_string(round++));
    fs::create_directories(out_ours);
    fs::create_directories(out_theirs);
    const std::vector<std::string> receive = {"receive", "--no-listen", "--accept-file",
                                              "--hide-progress"};

    int fd = open((src / "big.bin").c_str(), O_RDONLY);
    wormhole::FdReadSeeker reader(fd);
    Clock::time_point start = Clock::now();
    // Returns before the transfer is done: the receiver needs the code from this operation, and
    // Wait below collects the outcome.
    auto op = wormhole::SendFile(client, base::Context(), "big.bin", reader);
    if (!op) {
      state.SkipWithError(op.error().Message().c_str());
      break;
    }
    auto args = receive;
    args.push_back((*op)->Code());
    auto receiver = wormholepeers::StartClient(**servers, out_ours, args);
    auto result = (*op)->Wait(base::Context());
    int status = (*receiver)->Wait(std::chrono::minutes(5));
    // The time runs until the receiver has exited, so it includes that process's start. The
    // descriptor is closed only after the send has ended.
    ours += Clock::now() - start;
    close(fd);
    if (!result || !result->OK || status != 0) {
      state.SkipWithError("our send failed");
      break;
    }

    start = Clock::now();
    auto sender = wormholepeers::StartClient(**servers, src,
                                             {"send", "--no-listen", "--hide-progress", "big.bin"});
    std::string code = wormholepeers::WaitForCode(**sender);
    args = receive;
    args.push_back(code);
    auto their_receiver = wormholepeers::StartClient(**servers, out_theirs, args);
    int their_status = (*their_receiver)->Wait(std::chrono::minutes(5));
    (*sender)->Wait(std::chrono::minutes(1));
    theirs += Clock::now() - start;
    // The status is tested first because file_size throws when the file is missing.
    if (their_status != 0 || fs::file_size(out_theirs / "big.bin") != kBytes ||
        fs::file_size(out_ours / "big.bin") != kBytes) {
      state.SkipWithError("a transfer did not arrive whole");
      break;
    }
  }
  using ms = std::chrono::duration<double, std::milli>;
  state.SetBytesProcessed(state.iterations() * kBytes);
  // Compares the summed times: 5000 ms theirs over 2000 ms ours gives 2.5, and above 1 ours is
  // faster. The guard covers a break before any send was timed.
  if (ours.count() > 0) state.counters["ratio"] = ms(theirs).count() / ms(ours).count();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ms(ours).count() / iterations;
  state.counters["debian_ms"] = ms(theirs).count() / iterations;
  wormhole::SetTransitPlatform(wormhole::TransitPlatform{});
  // The servers were started on this folder, so they are released before it is deleted.
  servers->reset();
  fs::remove_all(dir);
}
// Wall time, since much of the work happens in other processes, whose CPU time this thread's clock
// would miss.
BENCHMARK(BM_WormholeSend100MiBViaRelay)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
