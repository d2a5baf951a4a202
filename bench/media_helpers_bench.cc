// The two checks that stand before every start of a media program, each beside SHA-256 over the
// bytes it must read, measured in the same run.
//
// BM_MediaHelperLookup: one lookup of the 64 MiB viewer in a signed package verifies the release
// and reads and hashes the manifest, the running link program and the viewer, each once; the
// reference hashes exactly those bytes. `ratio` is reference time over lookup time.
//
// BM_MediaExplorerCheck: the check before a show of the explorer, as the window runs it: the
// packaged archive still declared with the digest it was unpacked from, the package verified
// afresh (release, manifest, link program, archive), and every unpacked member hashed again; the
// reference hashes the manifest, the link program, the archive and the members once.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "companion-e2ee/csplinkruntime/packaged_release.h"
#include "companion-e2ee/cspproductpackage/package.h"
#include "companion-e2ee/cspproductpackage/test_package.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using us = std::chrono::duration<double, std::micro>;
using cspproductpackage::testing::TestPackage;

constexpr size_t kViewerSize = size_t{64} << 20;
constexpr size_t kExplorerSize = size_t{16} << 20;
constexpr int kExplorerMembers = 64;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// SHA-256 of each file in turn, read in the pieces the package reader takes, with the same
// SHA-256 (libsodium's).
void HashFiles(const std::vector<fs::path>& files) {
  std::vector<char> buffer(64 * 1024);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    primitives::Sha256Hasher hasher;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      hasher.Update(
          base::AsBytes(std::string_view(buffer.data(), static_cast<size_t>(in.gcount()))));
    }
    benchmark::DoNotOptimize(hasher.Final());
  }
}

// A package of the link program and the named payloads, listed and signed.
void Sign(TestPackage& package, std::vector<std::string> names) {
  names.push_back(std::string(TestPackage::kExecutable));
  std::sort(names.begin(), names.end());
  std::vector<cspproductpackage::ManifestFile> files;
  for (const std::string& name : names) files.push_back(package.EntryFor(name));
  package.WriteManifestAndRelease("tw-link", files, 1);
}

twlink::packagedMediaLookup Resolver(const TestPackage& package,
                                     std::shared_ptr<const twlink::mediaPackageRefresh>* refresh) {
  auto lookup = twlink::packagedMediaResolverAt(
      base::Context::Background(), package.ExecutablePath().string(), "/",
      [keys = package.Keys()](const csplinkruntime::PackagedReleasePaths& paths) {
        return cspproductpackage::LoadContext(base::Context::Background(), paths.manifest,
                                              paths.release, paths.executable, "tw-link", keys);
      },
      refresh);
  return lookup ? *lookup : twlink::packagedMediaLookup();
}

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, seed);
  for (size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i >> 12);
  return bytes;
}

// A stored archive of the explorer's executable and `kExplorerMembers` resources.
std::string ExplorerArchive(const fs::path& path) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return "";
  std::vector<std::string> contents;
  contents.reserve(kExplorerMembers + 1);
  auto add = [&](const std::string& name, size_t size, uint32_t mode) {
    contents.push_back(Pattern(size, static_cast<char>(contents.size())));
    zip_source_t* source = zip_source_buffer(zip, contents.back().data(), size, 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  };
  add(std::string(twlink::kExplorerExecutable), kExplorerSize, 0100755);
  for (int i = 0; i < kExplorerMembers; ++i) {
    add("TWFileExplorer.app/Contents/Resources/r" + std::to_string(i), 64 << 10, 0100644);
  }
  if (zip_close(zip) != 0) return "";
  return ReadWhole(path);
}

void BM_MediaHelperLookup(benchmark::State& state) {
  TestPackage package;
  TestPackage::Fill(package);
  package.WriteFile(twlink::kNativeView, Pattern(kViewerSize, 'v'));
  Sign(package, {std::string(twlink::kNativeView)});
  twlink::packagedMediaLookup lookup = Resolver(package, nullptr);
  if (!lookup) {
    state.SkipWithError("no resolver");
    return;
  }
  const std::vector<fs::path> read = {package.ManifestPath(), package.ExecutablePath(),
                                      package.Path(twlink::kNativeView)};
  double lookup_us = 0, sha_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto path = lookup(base::Context::Background(), twlink::kNativeView);
    const auto middle = Clock::now();
    HashFiles(read);
    const auto end = Clock::now();
    if (!path) {
      state.SkipWithError(path.error().Message().c_str());
      return;
    }
    lookup_us += us(middle - start).count();
    sha_us += us(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lookup_us"] = lookup_us / n;
  state.counters["sha256_us"] = sha_us / n;
  state.counters["ratio"] = lookup_us > 0 ? sha_us / lookup_us : 0;
}
BENCHMARK(BM_MediaHelperLookup)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_MediaExplorerCheck(benchmark::State& state) {
  TestPackage package;
  TestPackage::Fill(package);
  const std::string archive = ExplorerArchive(package.Path(TestPackage::kArchive));
  Sign(package, {std::string(TestPackage::kArchive)});
  std::shared_ptr<const twlink::mediaPackageRefresh> refresh;
  if (!Resolver(package, &refresh) || !refresh || archive.empty()) {
    state.SkipWithError("no package");
    return;
  }
  base::Result<twlink::explorerBundle> bundle =
      twlink::unpackExplorerBundle(base::Context::Background(), base::AsBytes(archive));
  if (!bundle) {
    state.SkipWithError(bundle.error().Message().c_str());
    return;
  }
  std::vector<fs::path> read = {package.ManifestPath(), package.ExecutablePath(),
                                package.Path(TestPackage::kArchive)};
  for (const auto& [name, digest] : bundle->digests) read.push_back(bundle->directory + "/" + name);
  const auto wanted = primitives::Sha256(base::AsBytes(archive));
  double check_us = 0, sha_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const base::Status same =
        refresh->unchanged(base::Context::Background(), TestPackage::kArchive, wanted);
    const base::Status checked = bundle->check(base::Context::Background());
    const auto middle = Clock::now();
    HashFiles(read);
    const auto end = Clock::now();
    if (!same || !checked) {
      state.SkipWithError("the explorer check failed");
      break;
    }
    check_us += us(middle - start).count();
    sha_us += us(end - middle).count();
  }
  bundle->Remove();
  const double n = static_cast<double>(state.iterations());
  state.counters["check_us"] = check_us / n;
  state.counters["sha256_us"] = sha_us / n;
  state.counters["ratio"] = check_us > 0 ? sha_us / check_us : 0;
}
BENCHMARK(BM_MediaExplorerCheck)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
