#include "stream-tools/internal/privatefs/registry.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace privatefs {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<Identity, int64_t> counts;
  // How many identities `counts` holds, written under `mu`: a listing asks for every one of its
  // names from several threads at once, and while nothing is registered the answer needs no lock,
  // whose shared counter the threads would otherwise pass between them at each name.
  std::atomic<size_t> registered{0};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

Identity Key(const struct stat& st) {
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

ReleaseFunc Register(const struct stat& st) {
  const Identity id = Key(st);
  Registry& registry = TheRegistry();
  {
    std::unique_lock lock(registry.mu);
    ++registry.counts[id];
    registry.registered.store(registry.counts.size(), std::memory_order_release);
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [id, released] {
    if (released->exchange(true)) return;
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mu);
    auto it = registry.counts.find(id);
    if (it == registry.counts.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      registry.counts.erase(it);
      registry.registered.store(registry.counts.size(), std::memory_order_release);
    }
  };
}

bool Contains(const struct stat& st) {
  const Identity id = Key(st);
  Registry& registry = TheRegistry();
  if (registry.registered.load(std::memory_order_acquire) == 0) return false;
  std::shared_lock lock(registry.mu);
  return registry.counts.contains(id);
}

bool ProtectedFD(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;
  return Contains(st);
}

}  // namespace privatefs
