// Loading one saved session beside one bare Argon2id derivation of the same parameters through
// libargon2, both measured in the same run. A load is that derivation plus reading the file,
// AES-256-GCM and two small JSON documents, so `ratio` (loads per second over bare derivations
// per second) stays near 1 unless the store's own work grows.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "bench/scratch_folder.h"
#include "companion-e2ee/linkstore/key_derivation.h"
#include "companion-e2ee/linkstore/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using us = std::chrono::duration<double, std::micro>;

void BM_SavedSessionLoad(benchmark::State& state) {
  std::string tmpl = benchscratch::Folder() + "/tw-linkstore-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string passphrase = "benchmark passphrase, long enough";
  auto store = linkstore::Store::Open(tmpl + "/sessions");
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  std::string descriptor(2048, 'd');
  linkstore::SavedSession session;
  session.metadata.id = "bench";
  session.metadata.endpoint_type = "mobile";
  session.descriptor.assign(descriptor.begin(), descriptor.end());
  session.password.assign(48, 'p');
  if (auto saved = (*store)->Save(base::AsBytes(passphrase), session); !saved) {
    state.SkipWithError(saved.error().Message().c_str());
    return;
  }
  uint8_t salt[linkstore::KdfParams::kSaltBytes] = {1, 2, 3};
  uint8_t key[linkstore::KdfParams::kKeyBytes];
  double load_us = 0, bare_us = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto loaded = (*store)->Load("bench", base::AsBytes(passphrase));
    auto middle = Clock::now();
    int bare = argon2id_hash_raw(linkstore::KdfParams::kTime, linkstore::KdfParams::kMemoryKiB,
                                 linkstore::KdfParams::kParallelism, passphrase.data(),
                                 passphrase.size(), salt, sizeof(salt), key, sizeof(key));
    auto end = Clock::now();
    if (!loaded || bare != ARGON2_OK) {
      state.SkipWithError("load or derivation failed");
      break;
    }
    load_us += us(middle - start).count();
    bare_us += us(end - middle).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_us"] = load_us / n;
  state.counters["argon2_us"] = bare_us / n;
  state.counters["ratio"] = load_us > 0 ? bare_us / load_us : 0;
  fs::remove_all(tmpl);
}
BENCHMARK(BM_SavedSessionLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
