// The main of the benchmark programs: before any benchmark runs, the run's context names what the
// machine was doing and where the benchmarks write, since both move every figure that touches a
// disk or shares the processors with other work.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The three load averages as `uptime` shows them, or "unknown".
std::string LoadAverage() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

struct mount {
  std::string point;
  std::string type;
  std::string source;
};

// The mount that holds `path`: the longest mount point above it in /proc/self/mountinfo.
mount MountOf(const fs::path& path) {
  std::error_code ec;
  const std::string wanted = fs::weakly_canonical(path, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  mount best;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    mount candidate{point, "", ""};
    fields >> candidate.type >> candidate.source;
    const bool above = wanted == point || point == "/" ||
                       (wanted.starts_with(point) && wanted[point.size()] == '/');
    if (above && point.size() >= best.point.size()) best = candidate;
  }
  return best;
}

// Whether the file system keeps a journal, where that can be told: ext3 and ext4 have one when
// the kernel runs a journal thread for their device, XFS always logs, the others are named alone.
std::string Journal(const mount& m) {
  if (m.type == "ext3" || m.type == "ext4") {
    std::error_code ec;
    const fs::path device = fs::canonical(m.source, ec);
    if (ec) return "journal unknown";
    return fs::exists("/proc/fs/jbd2/" + device.filename().string() + "-8", ec) ? "journal"
                                                                                : "no journal";
  }
  if (m.type == "xfs") return "journal";
  if (m.type == "tmpfs" || m.type == "ramfs") return "in memory";
  return "";
}

void AddRunContext() {
  const std::string folder = benchscratch::Folder();
  const mount m = MountOf(folder);
  std::string fs_text = m.type.empty() ? "unknown" : m.type;
  if (const std::string journal = Journal(m); !journal.empty()) fs_text += ", " + journal;
  if (!m.point.empty()) fs_text += " (" + m.source + " on " + m.point + ")";
  benchmark::AddCustomContext("scratch_folder", folder);
  benchmark::AddCustomContext("scratch_file_system", fs_text);
  benchmark::AddCustomContext("load_average_at_start", LoadAverage());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AddRunContext();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
