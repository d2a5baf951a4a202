// A paste between two file services joined by a wire over a socketpair, from A's select to B's
// "finished", beside `cp -r` and GNU `tar -cf - | tar -xf -` of the same tree on the same disk in
// the same run: one file of 1 GiB, and 10,000 files of 4 KiB in 100 folders. `ratio` is the
// `tar | tar` time over ours (what a person pipes between two computers), `cp_ratio` the `cp -r`
// time over ours; above 1 is faster.
//
// What a paste does beyond the copy: every byte is hashed by the sender for the stream's digest
// and again by the receiver for its check, travels in chunks through the wire's transport, is
// staged in a hidden folder, made durable by one barrier for the whole stage (syncfs) before
// anything is published, published by hard link, given its times and mode, and the published
// names are made durable by a second barrier before the item reports "completed".
//
// What bounds it, as measured on a loaded 8-core machine (load about 25): the large file moves at
// the disk's write rate, since the durability barrier waits for every byte, while `tar | tar`
// leaves its gigabyte dirty in the page cache; the staging task spends its time in throttled
// writes and writeback waits, the two digests (about 1.4 GB/s each, on their own tasks) and the
// transport stay below it. The small files are bound by system calls in a chain of phases that
// cannot overlap, because nothing is published before the whole payload is checked: selection
// walk, transfer (sender and stage in parallel), barrier and manifest fingerprint, commit (name
// test, link, times and mode through one descriptor), stage removal; about 14 calls per file
// against tar's 11, each costly in this virtual machine, plus the two barriers (0.1 to 0.35 s
// each on the shared disk). Round trips play no part: a paste without a name review fetches no
// manifest pages and streams each item on one request. Counted on the 15-core machine (load
// about 15): the stage task makes 3 calls per file (create, write, close), the commit 6 (link,
// open, times, mode, close, and the stage name's removal) and one wake of the transport's writer
// for the file's progress event, which goes to the peer; tar's two processes make 7 each. The
// barriers are file-system wide and wait for what other programs left dirty on the same disk as
// well: 0.03 to 0.5 s for the stage's. The same `tar | tar` followed by one `sync -f` of its
// output took 0.65 to 0.8 s where tar alone took 0.42 to 0.59 s.
//
// The large file profiled again on the 15-core machine (load 3 to 8): both digests had been taken
// in line, by the task that reads and serves the file and by the one that feeds the stage, and
// the first was busy the whole second that a gigabyte took; with the digests behind them on
// threads of their own no task is busy more than three quarters of the time, and the paste takes
// 1.1 to 1.45 s where it had taken 1.55 to 1.65 s, beside `tar | tar` at 1.4 to 1.7 s. The barrier
// before publishing had waited 30 to 570 ms for the virtual disk's cache flush of the gigabyte;
// the staged file synced every 32 MiB behind the copy leaves it 2 to 20 ms.
//
// The phases of 10,000 small files, measured on the 15-core machine (load 2 to 10; ours 0.54 to
// 0.65 s, tar 0.33 to 0.43 s): selection walk and fingerprint 50 ms; transfer 150 to 240 ms, the
// stage's files made on four tasks, a folder each, while the stage is written back behind them,
// so that the barrier after it finds 5 to 20 ms left where it had waited 150 to 400 ms; the
// received tree's fingerprint 20 to 30 ms; commit 180 to 220 ms, bound by the link and name test
// of each file, its times, mode and report following on a task of their own and the staged names
// removed on another; the second barrier and the removal of the stage's folders, at once, 20 to
// 40 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/socket_transport.h"
#include "stream-tools/internal/filetransfer/wire.h"
#include "stream-tools/internal/filetransfer/wire_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fileservice::Json;

const base::Context kBackground;

// Two services in one process, joined by a wire over a socketpair.
struct PastePair {
  std::shared_ptr<filetransfer::SocketTransport> transports[2];
  std::shared_ptr<filetransfer::Wire> wires[2];
  std::unique_ptr<fileservice::Service> services[2];

  PastePair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (int i = 0; i < 2; ++i) {
      transports[i] = std::make_shared<filetransfer::SocketTransport>(base::UniqueFd(fds[i]));
      wires[i] = std::make_shared<filetransfer::Wire>(kBackground, transports[i], nullptr,
                                                      filetransfer::Wire::Options{});
      services[i] = fileservice::Service::NewServiceWithPrivateGuards(kBackground, {});
      filetransfer::AttachWire(*services[i], wires[i]);
      auto wire = wires[i];
      transports[i]->Start([wire](std::string_view m) { wire->Receive(m); },
                           [wire](base::ByteSpan m) { wire->ReceiveBinary(m); }, nullptr);
    }
    for (auto& wire : wires) wire->SetEnabled(true);
  }
  ~PastePair() {
    for (auto& service : services) service->Close();
    for (auto& wire : wires) wire->Close();
    for (auto& transport : transports) transport->Close();
  }

  fileservice::CallAnswer Call(int side, std::string_view method, const Json& args) {
    return services[side]->Call(kBackground, method, &args);
  }

  // A selects `source`, B pastes it into `destination`; false when something failed.
  bool Paste(const std::string& source, const std::string& destination) {
    Json select = Json::object();
    select["paths"] = Json::array({source});
    fileservice::CallAnswer selected = Call(0, "select", select);
    if (selected.error) return false;
    for (;;) {
      fileservice::CallAnswer offers = Call(1, "offers", Json::object());
      if (offers.result["remote"].is_object() &&
          offers.result["remote"].value("id", "") == selected.result.value("id", "")) {
        break;
      }
      std::this_thread::yield();
    }
    Json paste = Json::object();
    paste["directory"] = destination;
    if (Call(1, "paste", paste).error) return false;
    // A paste that fails waits for an answer to its "error" question, which nobody here gives:
    // after a generous bound the run fails and shows what B asked, instead of waiting forever.
    auto [ctx, cancel] = base::Context::WithTimeout(kBackground, std::chrono::seconds(300));
    const bool idle = static_cast<bool>(services[1]->WaitIdle(ctx));
    cancel();
    if (!idle)
      std::fprintf(stderr, "paste did not finish; B's events: %s\n",
                   services[1]->Events(0).dump().c_str());
    return idle;
  }
};

int Run(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The trees, made once per process below the temporary folder, which is the disk all three
// write to.
struct Trees {
  fs::path root;
  Trees() {
    const char* tmp = std::getenv("TMPDIR");
    root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("tw-paste-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "large");
    {
      std::ofstream out(root / "large" / "big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (int i = 0; i < 1024; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string content(4096, 'x');
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = root / "small" / "tree" / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + ".txt"), std::ios::binary) << content;
      }
    }
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Removed at the program's exit: a gigabyte and 10,000 files per run of the benchmarks.
Trees& SharedTrees() {
  static Trees trees;
  return trees;
}

void Compare(benchmark::State& state, const fs::path& source, int64_t bytes) {
  Trees& trees = SharedTrees();
  PastePair pair;
  Clock::duration ours{}, tar{}, cp{};
  // Each copy starts where the one before it left its own output: removed just before, then
  // synced. On ext4 without a journal, inodes freed in the last 30 s are passed over while new
  // ones are taken, and every file created scans past them; had all three outputs gone at once
  // before the paste, the paste alone would pay for the 30,000 freed by the round before (its
  // stage's creates spent a fifth of their time in that scan, tar's a fortieth).
  const fs::path out = trees.root / "out";
  const auto fresh = [&](const char* name) {
    fs::remove_all(out / name);
    fs::create_directories(out / name);
    Run("sync");
  };
  for (auto _ : state) {
    fresh("paste");
    auto started = Clock::now();
    if (!pair.Paste(source.string(), (out / "paste").string())) {
      state.SkipWithError("paste failed");
      break;
    }
    ours += Clock::now() - started;
    fresh("tar");
    started = Clock::now();
    Run("tar -cf - -C " + Quote(source.parent_path().string()) + " " +
        Quote(source.filename().string()) + " | tar -xf - -C " + Quote((out / "tar").string()));
    tar += Clock::now() - started;
    fresh("cp");
    started = Clock::now();
    Run("cp -r " + Quote(source.string()) + " " + Quote((out / "cp" / "copy").string()));
    cp += Clock::now() - started;
  }
  fs::remove_all(trees.root / "out");
  using ms = std::chrono::duration<double, std::milli>;
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["paste_ms"] = ms(ours).count() / n;
  state.counters["tar_ms"] = ms(tar).count() / n;
  state.counters["cp_ms"] = ms(cp).count() / n;
  state.counters["ratio"] = ms(tar).count() / ms(ours).count();
  state.counters["cp_ratio"] = ms(cp).count() / ms(ours).count();
}

void BM_PasteOneFile1GiB(benchmark::State& state) {
  Compare(state, SharedTrees().root / "large" / "big.bin", int64_t{1} << 30);
}
BENCHMARK(BM_PasteOneFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Paste10000SmallFiles(benchmark::State& state) {
  Compare(state, SharedTrees().root / "small" / "tree", int64_t{10000} * 4096);
}
BENCHMARK(BM_Paste10000SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
